// Runs the router (or any program) as a child process for an end-to-end test: arguments, extra
// environment, a temporary directory for its state and registry, and both output streams
// captured so the test can wait for a line and read everything the process printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::testing {

// Variables to set in the child on top of the test's own environment; a variable mapped to
// nullopt is removed instead.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when a signal ended the process
  int signal = 0;       // the signal that ended it, or 0
  bool killed = false;  // the harness sent SIGKILL because the process outlived its timeout
  std::string stdout_text{};
  std::string stderr_text{};
};

// The start of the line the router prints once it serves.
inline constexpr std::string_view kListeningPrefix = "Pellorin listening on ";

// A loopback port that was free a moment ago, for tests that must pass "--port".
std::expected<std::uint16_t, std::string> pick_free_port();

class RouterProcess;
// Starts a serving router on a free port: `start` prepares a fresh process (files, arguments)
// and starts it on the port given. A port taken between the pick and the bind is tried again
// on another, a few times. Gives the port the router listens on.
std::expected<std::uint16_t, std::string> start_on_free_port(
    std::unique_ptr<RouterProcess>& router,
    const std::function<std::expected<void, std::string>(RouterProcess&, std::uint16_t port)>&
        start);

// Starts a serving router on a free port with `registry`, its state in the process's own
// directory and NVIDIA profiles pointed at `upstream_url` + "/v1"; `state_files` (paths relative
// to the process directory, with their texts) are written first, and `extra_args` follow the
// usual arguments. Gives the port.
std::expected<std::uint16_t, std::string> start_router_on_upstream(
    std::unique_ptr<RouterProcess>& router, const std::string& registry,
    const std::string& upstream_url, const EnvOverrides& env,
    const std::map<std::string, std::string>& state_files = {},
    const std::vector<std::string>& extra_args = {});

class RouterProcess {
 public:
  explicit RouterProcess(std::string program = pellorin_binary());
  // Kills a process still running, with its process group.
  ~RouterProcess();
  RouterProcess(const RouterProcess&) = delete;
  RouterProcess& operator=(const RouterProcess&) = delete;

  // A directory that exists and is removed with this object, for the router's state.
  std::string state_dir() const;
  // Writes the model registry (JSON text as the test gives it) beside the state directory and
  // returns its path.
  std::string write_registry(const std::string& json_text) const;
  // Any other file the test needs, under the same temporary directory.
  std::string write_file(const std::string& relative, const std::string& contents) const;
  const TempDir& temp_dir() const { return temp_dir_; }
  // The directory the program starts in; without one it starts in the test's own.
  void set_working_directory(std::string directory) { working_directory_ = std::move(directory); }

  // Starts the program once. Standard input is /dev/null; no descriptor but 0, 1 and 2 reaches
  // the child.
  std::expected<void, std::string> start(const std::vector<std::string>& args,
                                         const EnvOverrides& env = {});
  // Starts the program once with `input` on a pipe as its standard input, closed after the
  // text, so the program reads exactly that and then the end. The text must fit a pipe's buffer
  // (64 KiB); otherwise as start().
  std::expected<void, std::string> start_with_input(const std::vector<std::string>& args,
                                                    std::string_view input,
                                                    const EnvOverrides& env = {});

  // The first complete line of standard output that starts with `prefix`. Fails at the timeout,
  // or as soon as standard output has ended, with what the process printed so far.
  std::expected<std::string, std::string> wait_for_line(std::string_view prefix,
                                                        std::chrono::milliseconds timeout);
  // Waits for the listening line and returns its port.
  std::expected<std::uint16_t, std::string> wait_for_listening(std::chrono::milliseconds timeout);
  // The port of a listening line already printed.
  std::optional<std::uint16_t> port() const;

  // Sends SIGINT and waits; after `timeout` kills the process group. Then collects the output.
  std::expected<ProcessResult, std::string> stop(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for a process that ends by itself; after `timeout` kills it as `stop` does.
  std::expected<ProcessResult, std::string> run_to_exit(std::chrono::milliseconds timeout);

  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  struct Capture {
    std::string text;
    bool ended = false;
  };

  // Standard input from `stdin_fd` when it is not negative, else /dev/null.
  std::expected<void, std::string> spawn(const std::vector<std::string>& args,
                                         const EnvOverrides& env, int stdin_fd);
  void read_into(int fd, Capture& capture);
  std::expected<ProcessResult, std::string> finish(bool interrupt,
                                                   std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the child to exit; the wait status when it did.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_group_and_reap();
  void join_readers();

  std::string program_;
  std::optional<std::string> working_directory_;
  TempDir temp_dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable output_changed_;
  Capture out_;
  Capture err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace pellorin::testing
