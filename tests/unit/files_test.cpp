/*
 * Exercises the platform file layer against a real temporary directory: advisory locks within one
 * process, across forked processes and across threads; file stamps that notice same-size rewrites
 * and files renamed into place; reads that tell a missing file from an unreadable one; atomic
 * replacement through a temporary file; owner-only directory creation; file removal; and telling
 * pipes from terminals on stdin and stdout. Each test makes its own TempDir, so paths never
 * collide between tests. Failures come back as an error holding an errno code, the failing
 * SystemCall and a message naming the path, and several tests check all three. Forked children
 * report through exit codes or a pipe, because their gtest expectations would never reach the
 * parent.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "support/temp_dir.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::TempDir;
namespace fs = std::filesystem;

// Runs `body` in a forked child and returns its exit code (or -1 if it did not exit normally).
// The child leaves with _exit so it runs no destructors of the parent's objects.
int exit_code_in_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  // The child's result becomes its exit status, which keeps only the low eight bits, so bodies
  // return small codes such as 0, 1 and 2.
  if (child == 0) ::_exit(body());
  int status = 0;
  // A failed wait and a child killed by a signal both give -1. A normal exit cannot produce -1,
  // because WEXITSTATUS ranges from 0 to 255.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  // A path that cannot be stat'ed yields 07777, a mode none of these tests expects, so the
  // permission check fails.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

void set_mtime(const std::string& path, std::int64_t sec, std::int64_t nsec) {
  // Entry 0 is the access time and entry 1 the modification time. Both get the same value, so the
  // stamp tests control the time to the nanosecond.
  timespec times[2] = {{static_cast<time_t>(sec), static_cast<long>(nsec)},
                       {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileLock, SecondHandleInOneProcessFailsAtOnceUntilReleased) {
  TempDir dir;
  const std::string path = dir.str() + "/state.lock";
  auto first = FileLock::acquire(path, FileLock::Wait::kFailAtOnce);
  ASSERT_TRUE(first.has_value()) << first.error().what;
  EXPECT_TRUE(first->held());
  EXPECT_EQ(permissions(path), 0600u);

  // A second acquisition in the same process is refused, which shows the lock belongs to each
  // handle rather than to the process.
  auto second = FileLock::acquire(path, FileLock::Wait::kFailAtOnce);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  EXPECT_NE(second.error().what.find(path), std::string::npos);

  // Moving the lock keeps it held; only the destruction of the new owner releases it.
  FileLock moved = std::move(*first);
  // The moved-from handle reports not held; the lock now lives in `moved`.
  EXPECT_FALSE(first->held());
  // Overwriting the expected destroys the moved-from FileLock, and the next line shows that this
  // did not release the lock.
  first = std::unexpected(SystemError{});
  EXPECT_FALSE(FileLock::acquire(path, FileLock::Wait::kFailAtOnce).has_value());

  // Assigning a default-constructed FileLock releases the held one, and the default handle reports
  // not held.
  moved = FileLock();
  EXPECT_FALSE(moved.held());
  auto third = FileLock::acquire(path, FileLock::Wait::kFailAtOnce);
  EXPECT_TRUE(third.has_value());
}

TEST(FileLock, ConflictsWithAnotherProcess) {
  TempDir dir;
  const std::string path = dir.str() + "/state.lock";
  // Exit codes: 0 locked, 1 refused with EWOULDBLOCK, 2 any other failure.
  auto try_lock_in_child = [&] {
    return exit_code_in_child([&] {
      auto lock = FileLock::acquire(path, FileLock::Wait::kFailAtOnce);
      if (lock) return 0;
      // Any error other than EWOULDBLOCK maps to 2, so a failed open is never mistaken for a
      // refusal.
      return lock.error().code == EWOULDBLOCK ? 1 : 2;
    });
  };
  {
    auto held = FileLock::acquire(path, FileLock::Wait::kFailAtOnce);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(try_lock_in_child(), 1);
  }
  EXPECT_EQ(try_lock_in_child(), 0);

  // And the other way round: a lock the child holds keeps the parent out.
  int ready[2];
  // `ready` carries one byte from child to parent once the child has tried to lock; `done` carries
  // one byte back to let the child exit.
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so none of the test's objects are destroyed in
  // the child.
  if (child == 0) {
    auto lock = FileLock::acquire(path, FileLock::Wait::kFailAtOnce);
    char byte = lock ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    (void)::read(done[0], &byte, 1);  // holds the lock until the parent has checked
    ::_exit(0);
  }
  char byte = 0;
  // Blocking on this read ensures the child has finished its acquisition before the parent tries
  // its own.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  auto refused = FileLock::acquire(path, FileLock::Wait::kFailAtOnce);
  EXPECT_FALSE(refused.has_value());
  if (!refused) {
    EXPECT_EQ(refused.error().code, EWOULDBLOCK);
  }
  // This lets the child go. Its exit closes its handle and with it the lock, which the last
  // acquisition depends on.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  EXPECT_TRUE(FileLock::acquire(path, FileLock::Wait::kFailAtOnce).has_value());
}

TEST(FileLock, BlockingAcquireWaitsForRelease) {
  TempDir dir;
  const std::string path = dir.str() + "/state.lock";
  // The lock is held in an optional so that reset() can destroy it at a chosen moment while the
  // thread waits.
  auto holder = std::make_optional(FileLock::acquire(path, FileLock::Wait::kFailAtOnce));
  ASSERT_TRUE(holder->has_value());

  std::atomic<bool> released{false};
  std::atomic<bool> acquired_after_release{false};
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = FileLock::acquire(path, FileLock::Wait::kBlock);
    // `released` is set before the holder is reset, so reading true right after acquiring shows
    // the acquisition came after the release, whatever the sleep did.
    acquired_after_release = released.load();
    acquired = lock.has_value();
  });
  // Long enough for the waiter to reach flock in practice; the check below does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  released = true;
  holder.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(acquired_after_release.load());
}

TEST(FileLock, ReportsAPathThatCannotBeOpened) {
  TempDir dir;
  // Even with kBlock the call returns at once, because the missing parent directory stops the open
  // before any locking.
  auto lock = FileLock::acquire(dir.str() + "/missing/state.lock", FileLock::Wait::kBlock);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code, ENOENT);
  EXPECT_EQ(lock.error().operation, SystemCall::kOpen);
}

TEST(FileStamp, ChangesOnSameSizeRewriteWithinOneSecond) {
  TempDir dir;
  const std::string path = dir.write("registry.json", "aaaa");
  set_mtime(path, 1'700'000'000, 100);
  auto before = file_stamp(path);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->mtime_sec, 1'700'000'000);
  EXPECT_EQ(before->mtime_nsec, 100);
  EXPECT_EQ(before->size, 4u);

  dir.write("registry.json", "bbbb");
  set_mtime(path, 1'700'000'000, 200);
  auto after = file_stamp(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->mtime_sec, before->mtime_sec);
  EXPECT_EQ(after->size, before->size);
  // Stamp equality takes the nanosecond field into account, so a rewrite within one second with
  // the same size is still noticed.
  EXPECT_NE(*after, *before);
  auto again = file_stamp(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *after);  // nothing changed: the same stamp
}

TEST(FileStamp, ChangesWhenAnotherFileIsRenamedIntoPlace) {
  TempDir dir;
  const std::string path = dir.write("registry.json", "same");
  set_mtime(path, 1'700'000'000, 0);
  auto before = file_stamp(path);
  ASSERT_TRUE(before.has_value());

  const std::string other = dir.write("other.json", "same");
  set_mtime(other, 1'700'000'000, 0);
  // The replacement has the same content, size and modification time, so only the inode tells the
  // two files apart.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  auto after = file_stamp(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->inode, before->inode);
  EXPECT_NE(*after, *before);

  auto missing = file_stamp(dir.str() + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ReadFile, TellsMissingFromUnreadable) {
  TempDir dir;
  // The length argument keeps the embedded NUL that a plain literal constructor would stop at, so
  // the reads are checked to be byte-exact.
  const std::string bytes("line\0\xFF\n", 7);
  const std::string file = dir.write("present", bytes);

  auto present = read_file_if_exists(file);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, bytes);
  EXPECT_EQ(read_file(file), bytes);

  // Missing: the file itself, or a parent that is a plain file.
  for (const std::string& path :
       {dir.str() + "/absent", dir.str() + "/no/such/file", file + "/x"}) {
    // A missing file, a missing directory chain and a path below a plain file all count as
    // missing: read_file_if_exists succeeds with no value, while read_file fails.
    auto missing = read_file_if_exists(path);
    ASSERT_TRUE(missing.has_value()) << path;
    EXPECT_FALSE(missing->has_value()) << path;
    EXPECT_FALSE(read_file(path).has_value()) << path;
  }
  EXPECT_EQ(read_file(dir.str() + "/absent").error().code, ENOENT);

  // Present but unreadable: a directory.
  auto unreadable = read_file_if_exists(dir.str());
  // A directory exists but cannot be read as a file, so read_file_if_exists fails with EISDIR
  // instead of reporting it as missing.
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, EISDIR);
  EXPECT_NE(unreadable.error().what.find(dir.str()), std::string::npos);
}

TEST(ReadFile, ReadsAFileLargerThanOneBuffer) {
  TempDir dir;
  std::string big(300'000, '\0');
  // 251 is prime, so the pattern repeats every 251 bytes and never lines up with a power-of-two
  // buffer; a dropped or repeated block would change the result. For example, byte 40 is 280 % 251
  // = 29.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  EXPECT_EQ(read_file(dir.write("big", big)), big);
}

TEST(AtomicReplace, ReplacesContentsWithOwnerOnlyMode) {
  TempDir dir;
  const std::string target = dir.write("accounts.json", "old contents, longer than the new");
  const std::string temp = dir.str() + "/accounts.json.tmp";
  // A stale temporary from an earlier crash, readable by everyone.
  dir.write("accounts.json.tmp", "stale stale stale stale stale stale stale");
  // The stale temporary is longer than the new data and readable by everyone, so the checks below
  // show it is truncated and its mode is reset rather than kept.
  ASSERT_EQ(::chmod(temp.c_str(), 0644), 0);

  auto replaced = atomic_replace(target, temp, "new");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().what;
  EXPECT_EQ(read_file(target), "new");
  // Without a mode argument the target ends up 0600, whatever mode the temporary had.
  EXPECT_EQ(permissions(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));

  const std::string fresh = dir.str() + "/fresh.json";
  ASSERT_TRUE(atomic_replace(fresh, fresh + ".tmp", "{}", 0640).has_value());
  EXPECT_EQ(read_file(fresh), "{}");
  EXPECT_EQ(permissions(fresh), 0640u);
}

TEST(AtomicReplace, FailureLeavesTargetAndTemporary) {
  TempDir dir;
  // The target is a non-empty directory, so the rename fails after the data was written.
  const std::string kept = dir.write("target/inside", "keep me");
  const std::string target = dir.str() + "/target";
  const std::string temp = dir.str() + "/target.tmp";
  auto replaced = atomic_replace(target, temp, "new");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_NE(replaced.error().code, 0);
  EXPECT_EQ(replaced.error().operation, SystemCall::kRename);
  EXPECT_TRUE(replaced.error().what.starts_with("rename " + target + ": "))
      << replaced.error().what;
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(kept), "keep me");
  // The temporary, once created, is left for the next write to truncate.
  EXPECT_EQ(read_file(temp), "new");
  // The leftover temporary is reused by the next attempt and then holds that attempt's data.
  ASSERT_FALSE(atomic_replace(target, temp, "newer").has_value());
  EXPECT_EQ(read_file(temp), "newer");

  // The temporary cannot be created: the target is not touched.
  const std::string file = dir.write("plain.json", "original");
  // The temporary's directory is missing, so the open fails before the target is touched.
  auto unopened = atomic_replace(file, dir.str() + "/missing/plain.json.tmp", "new");
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().code, ENOENT);
  EXPECT_EQ(unopened.error().operation, SystemCall::kOpen);
  EXPECT_EQ(read_file(file), "original");
}

TEST(CreateDirectories, CreatesMissingLevelsOwnerOnly) {
  TempDir dir;
  const std::string deep = dir.str() + "/a/b//c/";
  ASSERT_TRUE(create_directories(deep).has_value());
  for (const char* level : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(dir.str() + level)) << level;
    EXPECT_EQ(permissions(dir.str() + level), 0700u) << level;
  }
  // Existing is fine, and an existing level keeps its mode.
  ASSERT_EQ(::chmod((dir.str() + "/a").c_str(), 0755), 0);
  EXPECT_TRUE(create_directories(dir.str() + "/a/b/c").has_value());
  EXPECT_TRUE(create_directories(dir.str() + "/a/b/d").has_value());
  EXPECT_EQ(permissions(dir.str() + "/a"), 0755u);
  EXPECT_TRUE(fs::is_directory(dir.str() + "/a/b/d"));
}

TEST(CreateDirectories, FailsWhereAPlainFileIsInTheWay) {
  TempDir dir;
  const std::string file = dir.write("file", "x");
  for (const std::string& path : {file, file + "/below"}) {
    auto made = create_directories(path);
    ASSERT_FALSE(made.has_value()) << path;
    EXPECT_NE(made.error().code, 0) << path;
  }
  EXPECT_FALSE(create_directories("").has_value());
}

TEST(RemoveFile, RemovesAFileAndTakesAMissingOneAsRemoved) {
  TempDir dir;
  const std::string file = dir.write("file", "x");
  ASSERT_TRUE(remove_file(file).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(remove_file(file).has_value());
  fs::create_directory(file);
  auto refused = remove_file(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().operation, SystemCall::kUnlink);
  EXPECT_TRUE(fs::is_directory(file));
}

TEST(SystemCall, EveryCallHasItsWord) {
  const std::pair<SystemCall, std::string_view> calls[] = {
      {SystemCall::kOpen, "open"},     {SystemCall::kRead, "read"},
      {SystemCall::kLock, "lock"},     {SystemCall::kStat, "stat"},
      {SystemCall::kChmod, "chmod"},   {SystemCall::kWrite, "write"},
      {SystemCall::kFsync, "fsync"},   {SystemCall::kClose, "close"},
      {SystemCall::kRename, "rename"}, {SystemCall::kMkdir, "mkdir"},
      {SystemCall::kUnlink, "unlink"},
  };
  for (const auto& [call, word] : calls) EXPECT_EQ(system_call_name(call), word);
}

TEST(JoinPath, AddsOneSlash) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/state", "accounts.json", "/state/accounts.json"},
      {"/state/", "accounts.json", "/state/accounts.json"},
      {"/", "etc", "/etc"},
      {"relative", "x", "relative/x"},
      {"", "x", "x"},
  };
  // A slash is added only when the directory is non-empty and does not already end in one, so "/"
  // and "etc" give "/etc".
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.joined);
}

// Points a standard descriptor somewhere else for the duration of a scope.
class Redirect {
 public:
  // The original descriptor is duplicated before dup2 overwrites it; in the reverse order there
  // would be nothing left to restore.
  Redirect(int target, int source) : target_(target), saved_(::dup(target)) {
    ::dup2(source, target_);
  }
  // Puts the saved descriptor back and closes the copy, so each scope leaves stdin or stdout as it
  // found it.
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_;
  int saved_;
};

TEST(Console, DetectsPipesAndTerminals) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the opened terminal from becoming the process's controlling terminal.
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);

  // Results are only recorded inside the scopes and checked after every Redirect has ended,
  // because gtest prints failures to stdout, which points at a pipe, /dev/null or the terminal
  // while a scope is open.
  bool pipe_is_pipe, null_is_pipe, terminal_is_pipe;
  bool terminal_is_terminal, null_is_terminal, pipe_is_terminal;
  {
    Redirect out(STDOUT_FILENO, pipe_fds[1]);
    pipe_is_pipe = stdout_is_pipe();
  }
  {
    Redirect out(STDOUT_FILENO, null_fd);
    null_is_pipe = stdout_is_pipe();
  }
  {
    Redirect out(STDOUT_FILENO, terminal);
    terminal_is_pipe = stdout_is_pipe();
  }
  {
    Redirect in(STDIN_FILENO, terminal);
    terminal_is_terminal = stdin_is_terminal();
  }
  {
    Redirect in(STDIN_FILENO, null_fd);
    null_is_terminal = stdin_is_terminal();
  }
  {
    Redirect in(STDIN_FILENO, pipe_fds[0]);
    pipe_is_terminal = stdin_is_terminal();
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], null_fd, terminal, master}) ::close(fd);

  EXPECT_TRUE(pipe_is_pipe);
  EXPECT_FALSE(null_is_pipe);
  EXPECT_FALSE(terminal_is_pipe);
  EXPECT_TRUE(terminal_is_terminal);
  EXPECT_FALSE(null_is_terminal);
  EXPECT_FALSE(pipe_is_terminal);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
