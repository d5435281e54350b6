/*
 * Runs a program as a child for end-to-end tests and follows what it prints. spawn() builds the
 * child's argument and environment arrays, sets up its descriptors, process group and signal state
 * through SpawnSetup, and starts it with posix_spawnp. Two reader threads then append standard
 * output and standard error to their Capture under mutex_, waking wait_for_line() through
 * output_changed_. The expected order is one start, optional waits for lines, then stop() or
 * run_to_exit(), which reap the child, kill its group when needed and join the readers. The
 * destructor does the same for a child left running.
 */
#include "support/router_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

// The test's own environment, which child_environment() copies for the child.
extern char** environ;

namespace pellorin::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int code) { return std::strerror(code); }

// Copies every inherited entry whose name is not overridden, then appends each override that has a
// value. With NV_KEY=a inherited, {NV_KEY: "b"} yields NV_KEY=b once, and {HOME: nullopt} drops
// HOME entirely. An entry without '=' takes its whole text as its name.
std::vector<std::string> child_environment(const EnvOverrides& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers point into the strings' own buffers, so `texts` must stay alive and unchanged until
// the spawn has used them. The trailing null is the terminator posix_spawn expects for argv and
// envp.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The complete lines of `text` (without their line feed, or a carriage return before it) that
// start with `prefix`; the first of them.
std::optional<std::string> first_line_with(const std::string& text, std::string_view prefix) {
  // Only text followed by a line feed counts as a line, so a line the child is still writing is
  // never matched half-printed.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> port_of_listening_line(std::string_view line) {
  auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(colon + 1);
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Owns the spawn attribute objects so every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the first error number.
  int prepare(int out_fd, int err_fd, int stdin_fd, const std::optional<std::string>& directory) {
    // Every step still runs, but only the first nonzero result is kept, so the returned error
    // names the earliest failure.
    int error = 0;
    auto step = [&error](int result) {
      if (error == 0) error = result;
    };
    if (stdin_fd >= 0) {
      step(posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0));
    } else {
      step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    }
    step(posix_spawn_file_actions_adddup2(&actions, out_fd, 1));
    step(posix_spawn_file_actions_adddup2(&actions, err_fd, 2));
    // The test process holds sockets opened by libraries that do not ask for close-on-exec; a
    // child keeping one open would hide a close the test waits to see.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    if (directory) step(posix_spawn_file_actions_addchdir_np(&actions, directory->c_str()));

    // Its own process group, so a stop can take down anything the program started too; signal
    // state reset, since ignored signals and the mask would otherwise survive exec.
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // These signals get their default handling back in the child, undoing any the test process
    // ignores or catches.
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) {
      sigaddset(&defaults, signal);
    }
    step(posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    // Group 0 makes the child lead a new group whose id is its pid, which is what kill(-pid_)
    // later relies on.
    step(posix_spawnattr_setpgroup(&attributes, 0));
    step(posix_spawnattr_setsigmask(&attributes, &empty));
    step(posix_spawnattr_setsigdefault(&attributes, &defaults));
    return error;
  }
};

}  // namespace

std::expected<std::uint16_t, std::string> pick_free_port() {
  // Binding with port 0 lets the kernel choose a port, and getsockname reads it back. The socket
  // is then closed, so the port is free again and can be taken by anyone before the router binds
  // it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // errno is saved before close() can overwrite it.
  int error = errno;
  ::close(fd);
  if (!bound) return std::unexpected("bind 127.0.0.1: " + errno_text(error));
  return ntohs(address.sin_port);
}

RouterProcess::RouterProcess(std::string program) : program_(std::move(program)) {
  std::filesystem::create_directories(temp_dir_.path() / "state");
}

RouterProcess::~RouterProcess() {
  // A started child nobody stopped is killed with its group and reaped, and the readers are
  // joined, before the captures and the mutex they use are destroyed.
  if (pid_ > 0 && !reaped_) kill_group_and_reap();
  join_readers();
}

std::string RouterProcess::state_dir() const { return (temp_dir_.path() / "state").string(); }

std::string RouterProcess::write_registry(const std::string& json_text) const {
  return temp_dir_.write("registry.json", json_text);
}

std::string RouterProcess::write_file(const std::string& relative,
                                      const std::string& contents) const {
  return temp_dir_.write(relative, contents);
}

std::expected<void, std::string> RouterProcess::start(const std::vector<std::string>& args,
                                                      const EnvOverrides& env) {
  return spawn(args, env, -1);
}

std::expected<void, std::string> RouterProcess::start_with_input(
    const std::vector<std::string>& args, std::string_view input, const EnvOverrides& env) {
  // The whole text is written before the child exists, with nothing yet reading the pipe, so text
  // beyond the pipe's buffer would block write() forever.
  constexpr std::size_t kPipeCapacity = 65536;
  if (input.size() > kPipeCapacity) {
    return std::unexpected(std::string("standard input text longer than a pipe holds"));
  }
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t count = ::write(in_pipe[1], rest.data(), rest.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      int error = errno;
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return std::unexpected("write to stdin pipe: " + errno_text(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
  ::close(in_pipe[1]);
  auto started = spawn(args, env, in_pipe[0]);
  ::close(in_pipe[0]);
  return started;
}

std::expected<void, std::string> RouterProcess::spawn(const std::vector<std::string>& args,
                                                      const EnvOverrides& env, int stdin_fd) {
  // One start per object; a failed spawn leaves pid_ at -1, so start may be called again.
  if (pid_ > 0) return std::unexpected(std::string("the process was started already"));
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected("pipe: " + errno_text(error));
  }

  // The program name doubles as argv[0].
  std::vector<std::string> argv_texts{program_};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(env);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  // The parent closes its write ends whether or not the spawn worked, so the readers see end of
  // file once every process holding them has closed them.
  SpawnSetup setup;
  int error = setup.prepare(out_pipe[1], err_pipe[1], stdin_fd, working_directory_);
  pid_t pid = -1;
  if (error == 0) {
    // posix_spawnp searches PATH for a name without a slash and reports failure as its return
    // value, not through errno.
    error = ::posix_spawnp(&pid, program_.c_str(), &setup.actions, &setup.attributes, argv.data(),
                           envp.data());
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (error != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected("cannot start " + program_ + ": " + errno_text(error));
  }
  pid_ = pid;
  // The threads capture this; finish() or the destructor joins them before the object goes away.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_into(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_into(fd, err_); });
  return {};
}

// Each chunk is appended under mutex_ and wakes every waiter. `ended` is set after end of file or
// a read error, so waiters stop waiting for more.
void RouterProcess::read_into(int fd, Capture& capture) {
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::lock_guard lock(mutex_);
    capture.text.append(buffer, static_cast<std::size_t>(count));
    output_changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  capture.ended = true;
  output_changed_.notify_all();
}

std::expected<std::string, std::string> RouterProcess::wait_for_line(
    std::string_view prefix, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::unexpected(std::string("the process was not started"));
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The line is looked for before `ended` is checked, so a line that arrived together with the
    // end of output still counts.
    if (auto line = first_line_with(out_.text, prefix)) return *line;
    std::string why;
    if (out_.ended) {
      why = "standard output ended";
    } else if (Clock::now() >= deadline) {
      why = "no such line within " + std::to_string(timeout.count()) + " ms";
    }
    if (!why.empty()) {
      return std::unexpected(why + " before a line starting with \"" + std::string(prefix) +
                             "\"; stdout: \"" + out_.text + "\"; stderr: \"" + err_.text + "\"");
    }
    // Wakes on each new chunk or at the deadline; the loop then checks the text again.
    output_changed_.wait_until(lock, deadline);
  }
}

std::expected<std::uint16_t, std::string> RouterProcess::wait_for_listening(
    std::chrono::milliseconds timeout) {
  auto line = wait_for_line(kListeningPrefix, timeout);
  if (!line) return std::unexpected(line.error());
  if (auto port = port_of_listening_line(*line)) return *port;
  return std::unexpected("no port in the listening line \"" + *line + "\"");
}

// Looks only at output already captured and never waits.
std::optional<std::uint16_t> RouterProcess::port() const {
  std::lock_guard lock(mutex_);
  auto line = first_line_with(out_.text, kListeningPrefix);
  if (!line) return std::nullopt;
  return port_of_listening_line(*line);
}

std::expected<ProcessResult, std::string> RouterProcess::stop(std::chrono::milliseconds timeout) {
  return finish(/*interrupt=*/true, timeout);
}

std::expected<ProcessResult, std::string> RouterProcess::run_to_exit(
    std::chrono::milliseconds timeout) {
  return finish(/*interrupt=*/false, timeout);
}

std::expected<ProcessResult, std::string> RouterProcess::finish(bool interrupt,
                                                                std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::unexpected(std::string("the process was not started"));
  // SIGINT goes to the child alone, letting it shut down by itself; a child already reaped gets no
  // signal.
  if (interrupt && !reaped_) ::kill(pid_, SIGINT);
  ProcessResult result;
  if (wait_exit(timeout)) {
    // Whatever the program left behind in its group would keep the output pipes open.
    if (out_reader_.joinable() || err_reader_.joinable()) ::kill(-pid_, SIGKILL);
  } else {
    kill_group_and_reap();
    result.killed = true;
  }
  join_readers();
  // exit_code stays -1 when a signal ended the child, and signal stays 0 when it exited.
  if (WIFEXITED(wait_status_)) result.exit_code = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) result.signal = WTERMSIG(wait_status_);
  // Read after the readers are joined, so both texts hold everything the child printed.
  std::lock_guard lock(mutex_);
  result.stdout_text = out_.text;
  result.stderr_text = err_.text;
  return result;
}

// Polls waitpid with WNOHANG every 2 ms until the deadline. An earlier reap returns the stored
// status at once; a waitpid error other than EINTR gives nullopt, as a timeout does.
std::optional<int> RouterProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      wait_status_ = status;
    } else if (done < 0 && errno != EINTR) {
      return std::nullopt;
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return wait_status_;
}

// After SIGKILL to the whole group, a blocking waitpid reaps the child; an error other than EINTR,
// such as ECHILD, ends the loop unreaped.
void RouterProcess::kill_group_and_reap() {
  ::kill(-pid_, SIGKILL);
  while (!reaped_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, 0);
    if (done == pid_) {
      reaped_ = true;
      wait_status_ = status;
    } else if (done < 0 && errno != EINTR) {
      break;
    }
  }
}

// Each join blocks until its pipe reaches end of file, which needs every holder of the write end
// gone, hence the group kill in finish().
void RouterProcess::join_readers() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::string RouterProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string RouterProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

std::expected<std::uint16_t, std::string> start_on_free_port(
    std::unique_ptr<RouterProcess>& router,
    const std::function<std::expected<void, std::string>(RouterProcess&, std::uint16_t port)>&
        start) {
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    // A fresh process per attempt; replacing the previous one runs its destructor, which kills and
    // reaps it if it still runs.
    router = std::make_unique<RouterProcess>();
    auto port = pick_free_port();
    if (!port) return std::unexpected(port.error());
    if (auto started = start(*router, *port); !started) return std::unexpected(started.error());
    auto served = router->wait_for_listening(std::chrono::seconds(20));
    if (served) return *port;
    // Only a router whose standard error shows the bind failure is retried. Any other failure, or
    // the fifth attempt, returns the error from waiting for the listening line.
    auto ended = router->run_to_exit(std::chrono::seconds(5));
    const bool bind_failed =
        ended && ended->stderr_text.find("Cannot bind pellorin listener") != std::string::npos;
    if (!bind_failed || attempt == kTries) return std::unexpected(served.error());
  }
}

std::expected<std::uint16_t, std::string> start_router_on_upstream(
    std::unique_ptr<RouterProcess>& router, const std::string& registry,
    const std::string& upstream_url, const EnvOverrides& env,
    const std::map<std::string, std::string>& state_files,
    const std::vector<std::string>& extra_args) {
  // The callback runs inside start_on_free_port(), so the captured references stay valid; it runs
  // again on each retry.
  return start_on_free_port(router, [&](RouterProcess& process, std::uint16_t port) {
    // State files are written before the start, with paths relative to the process's temporary
    // directory.
    for (const auto& [path, text] : state_files) process.write_file(path, text);
    std::vector<std::string> args = {"--config",       process.write_registry(registry),
                                     "--state-dir",    process.state_dir(),
                                     "--port",         std::to_string(port),
                                     "--upstream-url", upstream_url + "/v1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return process.start(args, env);
  });
}

}  // namespace pellorin::testing
