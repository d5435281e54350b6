#include "telemetry/attempt_log.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/thread_name.hpp"

namespace pellorin::telemetry {
namespace {

// The file's information as the file system reports it now: another program may have grown,
// replaced or removed the file since the last line, so nothing is cached.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t file_length_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Shifts every generation one step older, dropping the oldest. Stops at the first removal or
// rename that fails; the next line over the limit starts again from the oldest.
bool rotate_generations(const std::string& telemetry_dir) {
  const std::string oldest =
      platform::join_path(telemetry_dir, attempt_log_file_name(kAttemptLogGenerations));
  if (file_exists(oldest) && ::unlink(oldest.c_str()) != 0) return false;
  for (int generation = kAttemptLogGenerations - 1; generation >= 0; --generation) {
    const std::string from = platform::join_path(telemetry_dir, attempt_log_file_name(generation));
    if (!file_exists(from)) continue;
    const std::string to =
        platform::join_path(telemetry_dir, attempt_log_file_name(generation + 1));
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the line and its line feed, in one call when the file takes them whole, without growing
// the line's buffer for the line feed.
bool write_terminated(int fd, std::string_view line) {
  static constexpr char kLineFeed[] = "\n";
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                    {const_cast<char*>(kLineFeed), 1}};
  ssize_t n = 0;
  do {
    n = ::writev(fd, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  const auto done = static_cast<std::size_t>(n);
  if (done == line.size() + 1) return true;
  if (done < line.size() && !write_all(fd, line.substr(done))) return false;
  return write_all(fd, std::string_view(kLineFeed, 1));
}

// Opens the current log for one append and closes it again, so no handle outlives the line.
bool append_line(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write_terminated(fd, line);
  ::close(fd);
  return written;
}

// The usual line: the log is there, opens, and has room for the line by the length of the file
// just opened, so the directory needs no creating and nothing rotates. Gives false, with nothing
// written, when the line must take the full steps instead.
bool append_to_open_log(const std::string& current, std::string_view line, bool& written) {
  const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) + line.size() + 1 > kAttemptLogRotationBytes) {
    ::close(fd);
    return false;
  }
  written = write_terminated(fd, line);
  ::close(fd);
  return true;
}

// Every failure of one line ends in the lost count; nothing is carried to the next line.
bool write_line(const std::string& telemetry_dir, std::string_view line) {
  const std::string current = platform::join_path(telemetry_dir, kAttemptLogFileName);
  if (bool written = false; append_to_open_log(current, line, written)) return written;
  if (!platform::create_directories(telemetry_dir)) return false;
  const std::uint64_t length = file_length_or_zero(current);
  if (length + line.size() + 1 > kAttemptLogRotationBytes && !rotate_generations(telemetry_dir)) {
    return false;
  }
  return append_line(current, line);
}

}  // namespace

std::string attempt_log_file_name(int generation) {
  if (generation == 0) return std::string(kAttemptLogFileName);
  return "attempts." + std::to_string(generation) + ".jsonl";
}

void run_attempt_log_thread(LineQueue::Receiver receiver, std::string telemetry_dir,
                            LineCounterPtr written_lines, LineCounterPtr lost_lines,
                            const LineFaultProbe& probe) {
  for (;;) {
    auto line = receiver.pop();
    if (!line) return;  // every sender is gone and nothing is left
    bool written = false;
    try {
      if (probe) probe(*line);
      written = write_line(telemetry_dir, *line);
    } catch (...) {
      // Only memory exhaustion gets here (a path could not be made): the line is lost, and the
      // writer goes on with the next, which may find memory again.
    }
    (written ? written_lines : lost_lines)->fetch_add(1, std::memory_order_relaxed);
  }
}

void AttemptLogHandoff::offer_line(std::string line) const {
  if (!sender.try_push(std::move(line))) lost_lines->fetch_add(1, std::memory_order_relaxed);
}

AttemptLogHandoff start_attempt_log_writer(std::string_view state_dir) {
  auto [sender, receiver] = LineQueue::open(kAttemptLineCapacity);
  AttemptLogHandoff handoff{std::move(sender), platform::join_path(state_dir, kTelemetryDirName),
                            std::make_shared<std::atomic<std::uint64_t>>(0),
                            std::make_shared<std::atomic<std::uint64_t>>(0)};
  try {
    std::thread writer([receiver = std::move(receiver), directory = handoff.directory,
                        written = handoff.written_lines, lost = handoff.lost_lines]() mutable {
      // A name is only a label for ps and debuggers; the writer works without one.
      (void)platform::set_current_thread_name(kAttemptLogThreadName);
      sched_param normal{};
      (void)::sched_setscheduler(0, SCHED_BATCH, &normal);
      run_attempt_log_thread(std::move(receiver), std::move(directory), std::move(written),
                             std::move(lost));
    });
    writer.detach();
  } catch (const std::system_error&) {
    // The receiver went down with the unstarted thread, so every later offer fails at the
    // sending side and is counted there.
    handoff.lost_lines->fetch_add(1, std::memory_order_relaxed);
  }
  return handoff;
}

}  // namespace pellorin::telemetry
