// The standalone credential-store mode: a parent program puts, checks, reads and deletes upstream
// keys. Secrets enter only through piped standard input and leave only through a piped standard
// output, never through the command line or a terminal.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "credential_store/backend.hpp"
#include "platform/crypto.hpp"

namespace pellorin::credential_store {

// At most this much input is read; anything longer fails the secret's length rule anyway.
inline constexpr std::size_t kMaxInputBytes = 1027;

// The process's standard streams as the mode uses them; tests give their own.
class CommandIo {
 public:
  virtual ~CommandIo() = default;
  virtual bool stdin_is_terminal() = 0;
  // Reads until the end of input or `limit` bytes, whichever comes first.
  virtual std::expected<platform::SecretString, std::string> read_input(std::size_t limit) = 0;
  virtual bool stdout_is_pipe() = 0;
  // Writes every byte or fails.
  virtual bool write_output(std::string_view bytes) = 0;
};

// The real standard input and output.
CommandIo& process_io();

// Runs the mode on the whole argument list (without the program name). Prints the report or the
// secret; returns the error text otherwise, with nothing printed.
std::expected<void, std::string> run_command(const std::vector<std::string>& args);
std::expected<void, std::string> run_command(const std::vector<std::string>& args, CommandIo& io,
                                             CredentialBackend& backend);

}  // namespace pellorin::credential_store
