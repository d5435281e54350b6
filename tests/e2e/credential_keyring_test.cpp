// The credential-store mode of the built binary against a real Secret Service: a private session
// bus and an unlocked keyring daemon, started for each command, with the keyring kept on disk in
// the test's own directory so a key stored by one process is found by the next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/router_process.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

constexpr const char* kEntry = "twcred_fedcba9876543210fedcba9876543210";
constexpr const char* kOrigin = "https://api.example.com";
constexpr auto kTimeout = std::chrono::seconds(60);

// `sh -c` runs this with the binary as $0 and the mode's arguments as $@. The daemon reads its
// unlock password from standard input, so it gets its own (a throwaway password of this test's
// keyring: an empty one would make the daemon ask a prompter, which needs a display) and leaves
// ours to the router.
constexpr const char* kSessionScript =
    "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 "
    "|| exit 97; "
    "exec \"$0\" \"$@\"";

class CredentialKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "data", "run"}) {
      std::filesystem::create_directories(dir_.path() / dir);
    }
    ::chmod((dir_.path() / "run").c_str(), 0700);
  }

  // Runs one credential command in a fresh session bus with its own keyring daemon.
  ProcessResult run(const char* operation, const std::vector<std::string>& extra = {},
                    std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> args{
        "--",      "sh",      "-c",   kSessionScript, pellorin_binary(), "--credential-store",
        operation, "--entry", kEntry, "--provider",   "compatible",      "--origin",
        kOrigin};
    args.insert(args.end(), extra.begin(), extra.end());
    EnvOverrides env{
        {"HOME", (dir_.path() / "home").string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
        {"LOCALAPPDATA", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"GNOME_KEYRING_CONTROL", std::nullopt},
    };
    RouterProcess process("dbus-run-session");
    auto started = input ? process.start_with_input(args, *input, env) : process.start(args, env);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    auto result = process.run_to_exit(kTimeout);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : ProcessResult{};
  }

  std::string report(const char* operation, const char* fingerprint) {
    std::string value = fingerprint ? "\"" + std::string(fingerprint) + "\"" : "null";
    return std::string(R"({"available":)") + (fingerprint ? "true" : "false") +
           R"(,"credential_fingerprint":)" + value + R"(,"entry":")" + kEntry +
           R"(","ok":true,"operation":")" + operation +
           R"(","provider_id":"compatible","provider_origin":")" + kOrigin +
           R"(","service":"dev.pellorin.router"})" + "\n";
  }

  TempDir dir_;
};

TEST_F(CredentialKeyringTest, PutGetDeleteStatusAgainstTheSecretService) {
  // SHA-256 of "sk-t".
  const char* fingerprint = "12ccad2ae47ed66bd36c79cd9207e9fcc7240fee258112de2c0591b173b09be6";

  ProcessResult put = run("put", {}, std::string("sk-t\r\n"));
  ASSERT_EQ(put.exit_code, 0) << put.stderr_text;
  EXPECT_EQ(put.stdout_text, report("put", fingerprint));
  EXPECT_TRUE(
      std::filesystem::exists(dir_.path() / "data" / "dev.pellorin.router" / "management.lock"));

  ProcessResult again = run("put", {}, std::string("sk-other"));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.stdout_text, "");
  EXPECT_NE(
      again.stderr_text.find("pellorin: OS credential entry already exists; choose a new entry ID"),
      std::string::npos)
      << again.stderr_text;

  ProcessResult get = run("get", {"--private-output"});
  ASSERT_EQ(get.exit_code, 0) << get.stderr_text;
  EXPECT_EQ(get.stdout_text, "sk-t");

  ProcessResult removed = run("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
  EXPECT_EQ(removed.stdout_text, report("delete", nullptr));

  ProcessResult status = run("status");
  ASSERT_EQ(status.exit_code, 0) << status.stderr_text;
  EXPECT_EQ(status.stdout_text, report("status", nullptr));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
