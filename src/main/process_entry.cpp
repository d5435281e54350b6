// Process entry: hands the arguments to the mode dispatcher and turns an error into the one line
// on standard error and exit code 1.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("pellorin: no mode is available in this build yet\n", stderr);
  return 1;
}
