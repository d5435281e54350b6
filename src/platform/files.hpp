// Files: locks, atomic replacement, stamps and small reads, over POSIX.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellorin::platform {

// The system call behind a SystemError.
enum class SystemCall : std::uint8_t {
  kOpen,
  kRead,
  kLock,
  kStat,
  kChmod,
  kWrite,
  kFsync,
  kClose,
  kRename,
  kMkdir,
  kUnlink,
};

// "open", "read", "lock", "stat", "chmod", "write", "fsync", "close", "rename", "mkdir" or
// "unlink".
std::string_view system_call_name(SystemCall call);

// An error from the operating system: errno and its text. Callers usually replace it with their
// own message; the errno lets them tell "does not exist" from other failures.
struct SystemError {
  int code = 0;
  std::string what;  // "<operation> <path>: <strerror>"
  SystemCall operation = SystemCall::kOpen;
};

// An exclusive lock on a whole file (flock), so two handles conflict even inside one process.
// Released when the object is destroyed or moved from.
class FileLock {
 public:
  enum class Wait { kFailAtOnce, kBlock };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens or creates the file (mode 0600) and locks it. With kFailAtOnce, a lock held elsewhere
  // fails at once with code EWOULDBLOCK.
  static std::expected<FileLock, SystemError> acquire(const std::string& path, Wait wait);

  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct FileStamp {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of a file; an edit within one second still changes it.
std::expected<FileStamp, SystemError> file_stamp(const std::string& path);

// Reads a whole file. Missing file: nullopt. Any other failure: the error.
std::expected<std::optional<std::string>, SystemError> read_file_if_exists(const std::string& path);
std::expected<std::string, SystemError> read_file(const std::string& path);

// Writes `contents` to `temp_path` (created with `mode`, truncated), flushes it to disk, renames
// it over `target_path` and flushes the directory. On failure the target is untouched and the
// temporary file is left where it is (the next write truncates it).
std::expected<void, SystemError> atomic_replace(const std::string& target_path,
                                                const std::string& temp_path,
                                                std::string_view contents, mode_t mode = 0600);

// Removes a file; one that does not exist is removed already.
std::expected<void, SystemError> remove_file(const std::string& path);

// Creates a directory and its missing parents (mode 0700 for new ones). Existing is fine.
std::expected<void, SystemError> create_directories(const std::string& path);

// "dir" + "/" + "name", without doubling a trailing slash.
std::string join_path(std::string_view dir, std::string_view name);

// Console checks used by the credential-store command.
bool stdin_is_terminal();
bool stdout_is_pipe();

}  // namespace pellorin::platform
