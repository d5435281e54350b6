#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pellorin::platform {

std::string_view system_call_name(SystemCall call) {
  switch (call) {
    case SystemCall::kOpen:
      return "open";
    case SystemCall::kRead:
      return "read";
    case SystemCall::kLock:
      return "lock";
    case SystemCall::kStat:
      return "stat";
    case SystemCall::kChmod:
      return "chmod";
    case SystemCall::kWrite:
      return "write";
    case SystemCall::kFsync:
      return "fsync";
    case SystemCall::kClose:
      return "close";
    case SystemCall::kRename:
      return "rename";
    case SystemCall::kMkdir:
      return "mkdir";
    case SystemCall::kUnlink:
      break;
  }
  return "unlink";
}

namespace {

SystemError os_error(int code, SystemCall operation, std::string_view path) {
  std::string what(system_call_name(operation));
  what += ' ';
  what += path;
  what += ": ";
  what += std::generic_category().message(code);
  return SystemError{code, std::move(what), operation};
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads until end of file; returns 0 or the errno of the failed read.
int read_all(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable. Some file systems refuse fsync on a directory; the data is
// already safe in the renamed file by then, so a failure here is not worth failing the write.
void sync_directory_best_effort(const std::string& dir) {
  int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retrying(fd);
  ::close(fd);
}

// Reads a whole file; a failure to open keeps its errno so callers can tell "missing" apart.
std::expected<std::string, SystemError> read_whole_file(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, SystemCall::kOpen, path));
  std::string contents;
  int error = read_all(fd, contents);
  ::close(fd);
  if (error != 0) return std::unexpected(os_error(error, SystemCall::kRead, path));
  return contents;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLock released(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  // Unlock explicitly rather than rely on close: a forked child may still share this open file
  // description, and the lock must end with this object all the same.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::expected<FileLock, SystemError> FileLock::acquire(const std::string& path, Wait wait) {
  int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno, SystemCall::kOpen, path));
  const int operation = LOCK_EX | (wait == Wait::kFailAtOnce ? LOCK_NB : 0);
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error, SystemCall::kLock, path));
  }
  return FileLock(fd);
}

std::expected<FileStamp, SystemError> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(os_error(errno, SystemCall::kStat, path));
  }
  FileStamp stamp;
  stamp.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  return stamp;
}

std::expected<std::optional<std::string>, SystemError> read_file_if_exists(
    const std::string& path) {
  auto contents = read_whole_file(path);
  if (contents) return std::optional<std::string>(std::move(*contents));
  // A missing parent, or a parent that is a plain file, means the file is not there either.
  if (contents.error().code == ENOENT || contents.error().code == ENOTDIR) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(contents.error()));
}

std::expected<std::string, SystemError> read_file(const std::string& path) {
  return read_whole_file(path);
}

std::expected<void, SystemError> atomic_replace(const std::string& target_path,
                                                const std::string& temp_path,
                                                std::string_view contents, mode_t mode) {
  int fd = open_retrying(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno, SystemCall::kOpen, temp_path));

  // Once created, the temporary stays where it is on failure: the next write truncates it.
  auto fail = [&](int error, SystemCall operation, const std::string& path) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(os_error(error, operation, path));
  };

  // A temporary left behind by a crash keeps its old mode through O_CREAT; a secret must not
  // inherit looser permissions from it.
  if (::fchmod(fd, mode) != 0) return fail(errno, SystemCall::kChmod, temp_path);
  if (int error = write_all(fd, contents); error != 0) {
    return fail(error, SystemCall::kWrite, temp_path);
  }
  if (int error = fsync_retrying(fd); error != 0) return fail(error, SystemCall::kFsync, temp_path);
  // close can report a deferred write error; the descriptor is gone either way.
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(errno, SystemCall::kClose, temp_path);
  if (::rename(temp_path.c_str(), target_path.c_str()) != 0) {
    return fail(errno, SystemCall::kRename, target_path);
  }
  sync_directory_best_effort(parent_directory(target_path));
  return {};
}

std::expected<void, SystemError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error(errno, SystemCall::kUnlink, path));
}

std::expected<void, SystemError> create_directories(const std::string& path) {
  if (path.empty()) return std::unexpected(os_error(ENOENT, SystemCall::kMkdir, path));
  auto make_level = [](const std::string& level) -> std::expected<void, SystemError> {
    if (::mkdir(level.c_str(), 0700) == 0) return {};
    int error = errno;
    if (error == EEXIST) {
      struct stat st {};
      if (::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return std::unexpected(os_error(error, SystemCall::kMkdir, level));
  };
  // Each prefix that ends just before a slash is one level.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (auto made = make_level(path.substr(0, slash)); !made) return made;
  }
  if (path.back() != '/') return make_level(path);
  return {};
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stdout_is_pipe() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace pellorin::platform
