// Runs a piece of a test in a child process whose files may not grow beyond a few bytes, so a
// write of a temporary file fails part way through.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace pellorin::testing {

// The child's exit status: 0 when `body` returned true, 1 when false, 100 when it did not exit.
inline int exit_status_with_tiny_file_limit(const std::function<bool()>& body) {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4, 4};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace pellorin::testing
