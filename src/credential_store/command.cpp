/*
 * Runs the standalone credential-store mode. parse_arguments turns the argument list into a
 * CredentialCommand. run_command then checks the binding it names and dispatches to put, get,
 * status or delete, each going through the store functions on the given backend. Put reads the
 * secret from piped standard input, stores it and reports the stored key's digest. Get writes only
 * the secret itself to a piped standard output, while status and delete print one JSON report
 * line. ProcessIo is the CommandIo over file descriptors 0 and 1, kept as one static instance by
 * process_io.
 */
#include "credential_store/command.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "credential_store/bindings.hpp"
#include "credential_store/store.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace pellorin::credential_store {
namespace {

constexpr std::string_view kInvalidArgumentsMessage =
    "Invalid standalone credential-store arguments";
constexpr std::string_view kDuplicateMessage = "Duplicate credential-store option";
constexpr std::string_view kMissingOperationMessage = "Missing credential-store operation";
constexpr std::string_view kInvalidOperationMessage = "Invalid credential-store operation";
constexpr std::string_view kMissingEntryMessage = "Missing credential entry";
constexpr std::string_view kMissingProviderMessage = "Missing credential provider";
constexpr std::string_view kMissingOriginMessage = "Missing credential origin";
constexpr std::string_view kTerminalInputMessage =
    "Credential write requires private piped stdin, never an argument or terminal input";
constexpr std::string_view kInputReadMessage = "Cannot read private credential input";
constexpr std::string_view kInputUtf8Message = "Credential input must be UTF-8";
constexpr std::string_view kPrivateOutputMessage =
    "Credential read requires --private-output and a private redirected child pipe";
constexpr std::string_view kDeliverMessage = "Cannot deliver private credential output";

using platform::fail;

// Each option may appear at most once; an unset optional means the option was absent, which
// parse_arguments turns into its own missing-value error.
struct CredentialCommand {
  std::optional<std::string> operation;
  std::optional<std::string> entry;
  std::optional<std::string> provider;
  std::optional<std::string> origin;
  bool private_output = false;
};

std::expected<CredentialCommand, std::string> parse_arguments(
    const std::vector<std::string>& args) {
  CredentialCommand command;
  // The index moves by one for the flag and by two for each valued option, so the word after an
  // option is always taken as its value: in "--entry --provider x" the entry becomes "--provider"
  // and then "x" fails as an unknown option.
  for (std::size_t i = 0; i < args.size();) {
    const std::string& name = args[i];
    if (name == "--private-output") {
      if (command.private_output) return fail(kDuplicateMessage);
      command.private_output = true;
      ++i;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    if (name == "--credential-store") slot = &command.operation;
    if (name == "--entry") slot = &command.entry;
    if (name == "--provider") slot = &command.provider;
    if (name == "--origin") slot = &command.origin;
    // An unknown name, or a valued option at the end of the list with nothing after it, both give
    // the generic invalid-arguments error.
    if (slot == nullptr || i + 1 >= args.size()) return fail(kInvalidArgumentsMessage);
    if (slot->has_value()) return fail(kDuplicateMessage);
    *slot = args[i + 1];
    i += 2;
  }
  // The operation is checked before the other values, so a missing operation is reported ahead of
  // a missing entry, provider or origin.
  if (!command.operation) return fail(kMissingOperationMessage);
  const std::string& operation = *command.operation;
  if (operation != "put" && operation != "get" && operation != "status" && operation != "delete") {
    return fail(kInvalidOperationMessage);
  }
  // --private-output is accepted only with get, and run_get in turn demands it, so the flag and
  // the operation must come together.
  if (command.private_output && operation != "get") return fail(kInvalidOperationMessage);
  if (!command.entry) return fail(kMissingEntryMessage);
  if (!command.provider) return fail(kMissingProviderMessage);
  if (!command.origin) return fail(kMissingOriginMessage);
  return command;
}

// Builds the one-line JSON report shared by put, status and delete: "available" is true exactly
// when a fingerprint is given, and "credential_fingerprint" is JSON null otherwise.
std::expected<void, std::string> print_report(CommandIo& io, std::string_view operation,
                                              const Binding& binding,
                                              const std::optional<std::string>& fingerprint) {
  platform::Json report = {
      {"available", fingerprint.has_value()},
      {"credential_fingerprint", fingerprint ? platform::Json(*fingerprint) : platform::Json()},
      {"entry", binding.entry},
      {"ok", true},
      {"operation", operation},
      {"provider_id", binding.provider_id},
      {"provider_origin", binding.provider_origin},
      {"service", kServiceIdentifier},
  };
  std::string line = platform::to_compact(report) + "\n";
  // A report carries no secret; a failed write of it is the same delivery failure as a secret's.
  if (!io.write_output(line)) return fail(kDeliverMessage);
  return {};
}

// Reads the stored record's digest under the store's lock and prints it, so status and put show a
// fingerprint of the key, never the key; an absent entry reports available false.
std::expected<void, std::string> report_status(CommandIo& io, std::string_view operation,
                                               CredentialBackend& backend, const Binding& binding) {
  auto digest = stored_secret_digest(backend, binding);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return print_report(io, operation, binding, *digest);
}

std::expected<void, std::string> run_put(CommandIo& io, CredentialBackend& backend,
                                         const Binding& binding) {
  // Refused before anything is read, so a key is never typed at a prompt.
  if (io.stdin_is_terminal()) return fail(kTerminalInputMessage);
  // At most kMaxInputBytes are read; longer input is cut there and left to the secret's length
  // rule inside save_secret.
  auto input = io.read_input(kMaxInputBytes);
  if (!input) return fail(kInputReadMessage);
  std::string_view secret = input->view();
  // Only one trailing line ending is dropped, LF or CRLF: "abc\r\n" becomes "abc", while "abc\n\n"
  // keeps one "\n" and then fails the secret's form check.
  if (secret.ends_with('\n')) {
    secret.remove_suffix(1);
    if (secret.ends_with('\r')) secret.remove_suffix(1);
  }
  if (!platform::is_valid_utf8(secret)) return fail(kInputUtf8Message);
  auto saved = save_secret(backend, binding, secret);
  // The input buffer is a SecretString; wipe it now rather than when the function returns.
  *input = platform::SecretString();
  // Checked only after the wipe, so the input is cleared on both the failure and the success path.
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The report reads the record back after the save, so the printed fingerprint is of what the
  // store now holds.
  return report_status(io, "put", backend, binding);
}

std::expected<void, std::string> run_get(CommandIo& io, CredentialBackend& backend,
                                         const Binding& binding, bool private_output) {
  // Both the flag and a piped stdout are required before the store is opened, so the secret is
  // never read out when it could go anywhere but a pipe.
  if (!private_output || !io.stdout_is_pipe()) return fail(kPrivateOutputMessage);
  auto secret = read_secret(backend, binding);
  if (!secret) return std::unexpected(std::move(secret.error()));
  // The secret is written raw, with no newline or report around it.
  if (!io.write_output(secret->view())) return fail(kDeliverMessage);
  return {};
}

class ProcessIo final : public CommandIo {
 public:
  bool stdin_is_terminal() override { return platform::stdin_is_terminal(); }

  std::expected<platform::SecretString, std::string> read_input(std::size_t limit) override {
    // One allocation of the full size, so the buffer never moves and leaves a copy behind.
    std::string buffer(limit, '\0');
    std::size_t used = 0;
    // Loops because read may return fewer bytes than asked: EINTR retries, zero ends the input,
    // and reaching limit stops without reading further.
    while (used < limit) {
      ssize_t count = ::read(STDIN_FILENO, buffer.data() + used, limit - used);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        // The partial bytes are wiped before the buffer is freed.
        platform::wipe_bytes(buffer.data(), buffer.size());
        return std::unexpected(std::string("read failed"));
      }
      if (count == 0) break;
      used += static_cast<std::size_t>(count);
    }
    // Copies only the used bytes into the SecretString, then wipes the whole working buffer.
    platform::SecretString input(std::string_view(buffer.data(), used));
    platform::wipe_bytes(buffer.data(), buffer.size());
    return input;
  }

  bool stdout_is_pipe() override { return credential_store::stdout_is_pipe(); }

  bool write_output(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (count < 0 && errno == EINTR) continue;
      // A zero-byte write counts as failure so the loop cannot spin; after a partial write the
      // remaining bytes are written on the next pass.
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }
};

}  // namespace

CommandIo& process_io() {
  static ProcessIo io;
  return io;
}

std::expected<void, std::string> run_command(const std::vector<std::string>& args, CommandIo& io,
                                             CredentialBackend& backend) {
  auto command = parse_arguments(args);
  if (!command) return std::unexpected(std::move(command.error()));
  // The binding's form is checked before any operation, so a malformed entry, provider or origin
  // never reaches the backend.
  Binding binding{*command->entry, *command->provider, *command->origin};
  if (auto checked = check_provider_binding(binding); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::string& operation = *command->operation;
  if (operation == "put") return run_put(io, backend, binding);
  if (operation == "get") return run_get(io, backend, binding, command->private_output);
  if (operation == "status") return report_status(io, "status", backend, binding);
  // Whatever operation is left here is delete, since parse_arguments allows only four; deleting an
  // absent entry still succeeds and reports available false.
  auto deleted = delete_secret(backend, binding);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return print_report(io, "delete", binding, std::nullopt);
}

std::expected<void, std::string> run_command(const std::vector<std::string>& args) {
  return run_command(args, process_io(), system_backend());
}

}  // namespace pellorin::credential_store
