// The credential-store command mode through run_command, with scripted standard streams and the
// in-memory platform store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/command.hpp"
#include "credential_store/memory_backend.hpp"
#include "credential_store/store.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::credential_store {
namespace {
namespace PELLORIN_TEST_FILE {

// An entry ID in the accepted form: twcred_ followed by exactly 32 lowercase hexadecimal
// characters. The store tests show that a shorter ID is refused.
constexpr const char* kEntry = "twcred_0123456789abcdef0123456789abcdef";
const std::string kTarget = std::string(kEntry) + "." + std::string(kServiceIdentifier);

// Stands in for the standard streams. A test can choose whether stdin is a terminal, what stdin
// holds, whether stdout is a pipe and whether writes fail, and it can then inspect every byte
// run_command wrote.
class ScriptedIo final : public CommandIo {
 public:
  bool terminal = false;
  bool pipe = true;
  bool output_fails = false;
  std::optional<std::string> input = std::string();  // nullopt: the read fails
  // Records the limit run_command passed to read_input, so a test can check that put asks for
  // exactly kMaxInputBytes.
  std::size_t limit_asked = 0;
  std::string output;

  bool stdin_is_terminal() override { return terminal; }
  std::expected<platform::SecretString, std::string> read_input(std::size_t limit) override {
    limit_asked = limit;
    if (!input) return std::unexpected(std::string("read failed"));
    // Input past the limit is cut off, as a bounded read would cut it. The case "only the first
    // 1027 bytes are read" in PutInputHandling depends on this cut.
    return platform::SecretString(std::string_view(*input).substr(0, limit));
  }
  bool stdout_is_pipe() override { return pipe; }
  bool write_output(std::string_view bytes) override {
    // A failed write appends nothing and returns false. run_command turns that into "Cannot
    // deliver private credential output".
    if (output_fails) return false;
    output.append(bytes);
    return true;
  }
};

// Builds a complete, valid command line for one operation, with the fixed entry, provider and
// origin. Extra options go at the end, so a test can add a duplicate or a forbidden option after
// the valid ones.
std::vector<std::string> args(const char* operation, std::vector<std::string> extra = {}) {
  std::vector<std::string> all{
      "--credential-store", operation,    "--entry",  kEntry,
      "--provider",         "compatible", "--origin", "https://api.example.com"};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

class CredentialCommandTest : public ::testing::Test {
 protected:
  // Every call shares the fixture's io_ and backend_, so a stored record carries from one step to
  // the next. Output keeps appending, which is why tests clear io_.output between steps.
  std::expected<void, std::string> run(const std::vector<std::string>& arguments) {
    return run_command(arguments, io_, backend_);
  }

  // Builds the expected single-line report with its keys in sorted order, ending in a newline.
  // With a fingerprint it gives "available":true and the quoted fingerprint. With nullptr it gives
  // "available":false and "credential_fingerprint":null, as after a delete.
  std::string report(const char* operation, const char* fingerprint) {
    std::string value = fingerprint ? "\"" + std::string(fingerprint) + "\"" : "null";
    return std::string(R"({"available":)") + (fingerprint ? "true" : "false") +
           R"(,"credential_fingerprint":)" + value + R"(,"entry":")" + kEntry +
           R"(","ok":true,"operation":")" + operation +
           R"(","provider_id":"compatible","provider_origin":"https://api.example.com","service":"dev.pellorin.router"})" +
           "\n";
  }

  testing::TempDir dir_;
  // Sends the management lock taken inside run_command into the private temp directory. It is
  // declared after dir_ so that dir_ exists before its path is read.
  testing::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.str()};
  MemoryBackend backend_;
  ScriptedIo io_;
};

TEST_F(CredentialCommandTest, PutGetDeleteStatusRoundTrip) {
  // SHA-256 of "sk-t".
  const char* fingerprint = "12ccad2ae47ed66bd36c79cd9207e9fcc7240fee258112de2c0591b173b09be6";
  // The trailing CR LF is stripped before storing. The stored secret is therefore "sk-t", and the
  // report carries its digest.
  io_.input = "sk-t\r\n";
  ASSERT_TRUE(run(args("put")).has_value());
  EXPECT_EQ(io_.output, report("put", fingerprint));
  EXPECT_EQ(io_.limit_asked, kMaxInputBytes);

  // Records are write-once: a second put to the same entry is refused and writes no report at all.
  io_.output.clear();
  io_.input = "sk-other";
  auto again = run(args("put"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "OS credential entry already exists; choose a new entry ID");
  EXPECT_EQ(io_.output, "");

  ASSERT_TRUE(run(args("status")).has_value());
  EXPECT_EQ(io_.output, report("status", fingerprint));

  io_.output.clear();
  // get writes the raw secret bytes with no JSON and no newline. It does so only with
  // --private-output and a piped stdout.
  ASSERT_TRUE(run(args("get", {"--private-output"})).has_value());
  EXPECT_EQ(io_.output, "sk-t");

  io_.output.clear();
  ASSERT_TRUE(run(args("delete")).has_value());
  EXPECT_EQ(io_.output, report("delete", nullptr));
  io_.output.clear();
  ASSERT_TRUE(run(args("status")).has_value());
  EXPECT_EQ(io_.output, report("status", nullptr));
  // After the delete, nothing is left in the in-memory store.
  EXPECT_EQ(backend_.size(), 0u);
}

// Each case uses a fresh backend and io, so a secret stored by one case cannot block the next.
// Three traces: "abc\n\n" loses only one line feed and leaves "abc\n", which fails the secret
// check. 1026 bytes plus a line feed strips to 1026 bytes, over the 1024 limit. A lone "\r" is not
// stripped, so "abc\r" is refused.
TEST_F(CredentialCommandTest, PutInputHandling) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    bool terminal;
    std::string message;  // empty: stored
    std::string stored;
  };
  const std::string secret_form =
      "Credential must be nonempty, at most 1024 bytes and valid for a private HTTP header";
  const Case cases[] = {
      {"line feed only", "abc\n", false, "", "abc"},
      {"carriage return alone stays and is refused", "abc\r", false, secret_form, ""},
      {"two line feeds keep one", "abc\n\n", false, secret_form, ""},
      {"1026 bytes and a line feed still too long", std::string(1026, 'k') + "\n", false,
       secret_form, ""},
      {"only the first 1027 bytes are read", std::string(1024, 'k') + "\r\n" + "tail", false,
       secret_form, ""},
      {"1024 bytes and CR LF", std::string(1024, 'k') + "\r\n", false, "", std::string(1024, 'k')},
      {"not UTF-8", "sk-\xFF", false, "Credential input must be UTF-8", ""},
      {"terminal input", "sk", true,
       "Credential write requires private piped stdin, never an argument or terminal input", ""},
      {"read failure", std::nullopt, false, "Cannot read private credential input", ""},
      {"empty input", "", false, secret_form, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend backend;
    ScriptedIo io;
    io.input = c.input;
    io.terminal = c.terminal;
    auto result = run_command(args("put"), io, backend);
    // An empty message marks a case that must store the secret. Any other case must fail with that
    // message, write nothing and leave the backend empty.
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      auto secret = read_secret(backend, {kEntry, "compatible", "https://api.example.com"});
      ASSERT_TRUE(secret.has_value());
      EXPECT_EQ(secret->view(), c.stored);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.message);
      EXPECT_EQ(io.output, "");
      EXPECT_EQ(backend.size(), 0u);
    }
  }
}

// A missing flag and a non-pipe stdout give the same message, so the error does not reveal which
// condition failed.
TEST_F(CredentialCommandTest, GetNeedsTheFlagAndAPipe) {
  const std::string refused =
      "Credential read requires --private-output and a private redirected child pipe";
  io_.input = "sk-t";
  ASSERT_TRUE(run(args("put")).has_value());
  io_.output.clear();

  auto without_flag = run(args("get"));
  ASSERT_FALSE(without_flag.has_value());
  EXPECT_EQ(without_flag.error(), refused);
  // Even with the flag, output to something other than a pipe is refused before any byte is
  // written.
  io_.pipe = false;
  auto into_file = run(args("get", {"--private-output"}));
  ASSERT_FALSE(into_file.has_value());
  EXPECT_EQ(into_file.error(), refused);
  EXPECT_EQ(io_.output, "");

  io_.pipe = true;
  // The pipe is restored first, so only the failing write can cause this error.
  io_.output_fails = true;
  auto broken = run(args("get", {"--private-output"}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Cannot deliver private credential output");

  io_.output_fails = false;
  ASSERT_TRUE(run(args("delete")).has_value());
  // After the delete, get fails instead of writing an empty or fallback value.
  auto absent = run(args("get", {"--private-output"}));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "OS credential is missing; no credential fallback");
}

// Every case must fail with the given message and write nothing. The messages show which check
// fires, from the shape of the options through duplicates and the operation, then the entry,
// provider and origin, and finally the binding itself.
TEST_F(CredentialCommandTest, ArgumentRules) {
  const std::string origin = "https://api.example.com";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // Some cases to note. In "option without value", --credential-store comes last with nothing
  // after it. In "operation only as a value", --entry takes "--credential-store" as its value, so
  // no operation is found. A repeated --entry is refused even when both values agree.
  const Case cases[] = {
      {"server option", args("status", {"--config", "r.json"}),
       "Invalid standalone credential-store arguments"},
      {"option without value",
       {"--entry", kEntry, "--credential-store"},
       "Invalid standalone credential-store arguments"},
      {"entry twice with the same value", args("status", {"--entry", kEntry}),
       "Duplicate credential-store option"},
      {"flag twice", args("get", {"--private-output", "--private-output"}),
       "Duplicate credential-store option"},
      {"operation only as a value",
       {"--entry", "--credential-store", "--provider", "compatible", "--origin", origin},
       "Missing credential-store operation"},
      {"unknown operation", args("list"), "Invalid credential-store operation"},
      {"flag with status", args("status", {"--private-output"}),
       "Invalid credential-store operation"},
      {"no entry",
       {"--credential-store", "status", "--provider", "compatible", "--origin", origin},
       "Missing credential entry"},
      {"no provider",
       {"--credential-store", "status", "--entry", kEntry, "--origin", origin},
       "Missing credential provider"},
      {"no origin",
       {"--credential-store", "status", "--entry", kEntry, "--provider", "compatible"},
       "Missing credential origin"},
      {"binding refused",
       {"--credential-store", "status", "--entry", kEntry, "--provider", "compatible", "--origin",
        "http://api.example.com"},
       "Credential provider requires HTTPS or loopback HTTP without credentials/query/fragment"},
  };
  // All cases share the fixture's io_. The empty-output check therefore also proves that no
  // earlier case wrote anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(io_.output, "");
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::credential_store
