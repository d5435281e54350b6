#include "telemetry/attempt_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::telemetry {
namespace {
namespace PELLORIN_TEST_FILE {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = kAttemptLogRotationBytes;

struct Counts {
  std::uint64_t written = 0;
  std::uint64_t lost = 0;
};

// Queues `lines`, lets the last sender go and runs the writer on this thread; it returns once it
// has taken every queued line.
Counts run_writer(const std::string& telemetry_dir, const std::vector<std::string>& lines,
                  const LineFaultProbe& probe = {}) {
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ends = LineQueue::open(kAttemptLineCapacity);
  {
    LineQueue::Sender sender = std::move(ends.sender);
    for (const auto& line : lines) EXPECT_TRUE(sender.try_push(line));
  }
  run_attempt_log_thread(std::move(ends.receiver), telemetry_dir, written, lost, probe);
  return {written->load(), lost->load()};
}

// A file's bytes; an 8 MiB log where a small one was expected is described rather than read,
// so a failure stays quick to report.
std::string slurp(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return "<unreadable: " + error.message() + ">";
  if (size > 65536) return "<" + std::to_string(size) + " bytes>";
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Gives a file `size` bytes that begin with `head`, the rest a hole: 8 MiB logs without writing
// 8 MiB.
void make_sparse(const fs::path& path, const std::string& head, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The first or last `n` bytes, read without pulling a whole 8 MiB log into memory.
std::string head_of(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string tail_of(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  in.seekg(static_cast<std::streamoff>(size - std::min(n, size)));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class AttemptLogTest : public ::testing::Test {
 protected:
  // The writer must create both missing levels itself.
  fs::path dir() const { return temp_.path() / "state" / "telemetry"; }
  fs::path file(int generation) const { return dir() / attempt_log_file_name(generation); }

  TempDir temp_;
};

TEST_F(AttemptLogTest, FirstLineCreatesTheDirectoryAndLogAndLinesAppendInOrder) {
  ASSERT_FALSE(fs::exists(dir().parent_path()));

  const Counts first = run_writer(dir(), {R"({"id":"1-0"})"});
  EXPECT_EQ(first.written, 1u);
  EXPECT_EQ(first.lost, 0u);
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(slurp(file(0)), "{\"id\":\"1-0\"}\n");

  const Counts more = run_writer(dir(), {"b", "c"});
  EXPECT_EQ(more.written, 2u);
  EXPECT_EQ(slurp(file(0)), "{\"id\":\"1-0\"}\nb\nc\n");
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"attempts.jsonl"});
}

// The log names the accounts and models a user works with; like every other state file it is
// its owner's alone, whatever umask the router was started under.
TEST_F(AttemptLogTest, TheLogIsCreatedReadableByItsOwnerOnly) {
  struct UmaskScope {
    mode_t previous = ::umask(0);
    ~UmaskScope() { ::umask(previous); }
  } permissive;
  const auto mode = [](const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
  };

  ASSERT_EQ(run_writer(dir(), {"first"}).written, 1u);
  EXPECT_EQ(mode(file(0)), fs::perms::owner_read | fs::perms::owner_write);

  // The log that takes over after a rotation is created the same way.
  make_sparse(file(0), "old\n", kLimit);
  ASSERT_EQ(run_writer(dir(), {"after rotation"}).written, 1u);
  ASSERT_EQ(slurp(file(0)), "after rotation\n");
  EXPECT_EQ(mode(file(0)), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AttemptLogTest, RotatesOnlyWhenTheLineWouldTakeTheFilePastTheLimit) {
  struct Case {
    std::uint64_t current_size;
    std::size_t line_length;
    bool rotates;
  };
  const Case cases[] = {
      {8'388'000, 607, false},  // 8,388,000 + 607 + 1 is exactly the limit
      {8'388'000, 608, true},
      {kLimit, 0, true},  // a full file still rotates for an empty line's newline
      {kLimit - 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.current_size) + " + " + std::to_string(c.line_length));
    fs::remove_all(dir());
    fs::create_directories(dir());
    make_sparse(file(0), "old\n", c.current_size);
    const std::string line(c.line_length, 'x');

    const Counts counts = run_writer(dir(), {line});

    EXPECT_EQ(counts.written, 1u);
    EXPECT_EQ(counts.lost, 0u);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(file(1)), c.current_size);
      EXPECT_EQ(head_of(file(1), 4), "old\n");
      EXPECT_EQ(slurp(file(0)), line + "\n");
    } else {
      EXPECT_FALSE(fs::exists(file(1)));
      EXPECT_EQ(fs::file_size(file(0)), c.current_size + c.line_length + 1);
      EXPECT_EQ(tail_of(file(0), line.size() + 1), line + "\n");
    }
  }
}

TEST_F(AttemptLogTest, RotationSkipsMissingGenerations) {
  fs::create_directories(dir());
  make_sparse(file(0), "current\n", kLimit);
  make_sparse(file(2), "second\n", 7);

  const Counts counts = run_writer(dir(), {"new"});

  EXPECT_EQ(counts.written, 1u);
  EXPECT_EQ(names_in(dir()),
            (std::set<std::string>{"attempts.jsonl", "attempts.1.jsonl", "attempts.3.jsonl"}));
  EXPECT_EQ(slurp(file(0)), "new\n");
  EXPECT_EQ(head_of(file(1), 8), "current\n");
  EXPECT_EQ(fs::file_size(file(1)), kLimit);
  EXPECT_EQ(slurp(file(3)), "second\n");
}

TEST_F(AttemptLogTest, ManyRotationsKeepFourFilesAndDropTheOldest) {
  for (int i = 1; i <= 5; ++i) {
    const std::string line = "line-" + std::to_string(i);
    ASSERT_EQ(run_writer(dir(), {line}).written, 1u);
    // Fill the file to the limit so that the next line starts a new one.
    if (i < 5) fs::resize_file(file(0), kLimit);
  }

  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"attempts.jsonl", "attempts.1.jsonl",
                                                    "attempts.2.jsonl", "attempts.3.jsonl"}));
  EXPECT_EQ(slurp(file(0)), "line-5\n");
  EXPECT_EQ(head_of(file(1), 7), "line-4\n");
  EXPECT_EQ(head_of(file(2), 7), "line-3\n");
  EXPECT_EQ(head_of(file(3), 7), "line-2\n");
}

TEST_F(AttemptLogTest, FailedRotationLosesTheLineAndTheNextLineRotatesAgain) {
  fs::create_directories(dir());
  make_sparse(file(0), "current\n", kLimit);
  make_sparse(file(1), "first\n", 6);
  // A directory where the oldest generation should be cannot be removed as a file.
  fs::create_directories(file(3) / "inside");

  const Counts failed = run_writer(dir(), {"dropped"});

  EXPECT_EQ(failed.written, 0u);
  EXPECT_EQ(failed.lost, 1u);
  // Nothing moved: the renames after the failed removal were not tried.
  EXPECT_EQ(fs::file_size(file(0)), kLimit);
  EXPECT_EQ(slurp(file(1)), "first\n");
  EXPECT_FALSE(fs::exists(file(2)));

  fs::remove_all(file(3));
  const Counts next = run_writer(dir(), {"kept"});

  EXPECT_EQ(next.written, 1u);
  EXPECT_EQ(next.lost, 0u);
  EXPECT_EQ(slurp(file(0)), "kept\n");
  EXPECT_EQ(head_of(file(1), 8), "current\n");
  EXPECT_EQ(slurp(file(2)), "first\n");
}

TEST_F(AttemptLogTest, TelemetryAsAPlainFileLosesEveryLine) {
  fs::create_directories(dir().parent_path());
  { std::ofstream(dir()) << "not a directory"; }

  const Counts counts = run_writer(dir(), {"a", "b", "c"});

  EXPECT_EQ(counts.written, 0u);
  EXPECT_EQ(counts.lost, 3u);
  EXPECT_TRUE(fs::is_regular_file(dir()));
  EXPECT_EQ(slurp(dir()), "not a directory");
}

// Memory that runs out for one line (its file's path cannot be made) loses that line alone: the
// writer counts it and goes on with the next.
TEST_F(AttemptLogTest, ALineThatMemoryRunsOutForIsLostAndTheWriterGoesOn) {
  const Counts counts = run_writer(dir(), {"a", "b", "c"}, [](std::string_view line) {
    if (line == "b") throw std::bad_alloc();
  });
  EXPECT_EQ(counts.written, 2u);
  EXPECT_EQ(counts.lost, 1u);
  EXPECT_EQ(slurp(file(0)), "a\nc\n");
}

TEST_F(AttemptLogTest, QueuedLinesAreWrittenAfterTheLastSenderIsGone) {
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ends = LineQueue::open(kAttemptLineCapacity);
  std::optional<LineQueue::Sender> first(std::move(ends.sender));
  std::optional<LineQueue::Sender> second(*first);

  std::thread writer(
      [receiver = std::move(ends.receiver), dir = dir().string(), written, lost]() mutable {
        run_attempt_log_thread(std::move(receiver), std::move(dir), written, lost);
      });
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "line-" + std::to_string(i);
    ASSERT_TRUE((i % 2 == 0 ? *first : *second).try_push(line));
    expected += line + "\n";
  }
  first.reset();
  second.reset();
  // Returns only because the channel closed once the last sender went and the queue drained.
  writer.join();

  EXPECT_EQ(written->load(), 200u);
  EXPECT_EQ(lost->load(), 0u);
  EXPECT_EQ(slurp(file(0)), expected);
}

TEST(AttemptLogHandoff, OfferNeverWaitsAndCountsWhatDoesNotFit) {
  auto ends = LineQueue::open(1);
  std::optional<LineQueue::Receiver> receiver(std::move(ends.receiver));
  const AttemptLogHandoff handoff{std::move(ends.sender), "unused",
                                  std::make_shared<std::atomic<std::uint64_t>>(0),
                                  std::make_shared<std::atomic<std::uint64_t>>(0)};

  handoff.offer_line("queued");
  EXPECT_EQ(handoff.lost_lines->load(), 0u);
  handoff.offer_line("no room");  // the channel is full
  EXPECT_EQ(handoff.lost_lines->load(), 1u);
  EXPECT_EQ(receiver->pop().value(), "queued");
  EXPECT_EQ(receiver->size(), 0u);

  receiver.reset();
  handoff.offer_line("writer gone");
  EXPECT_EQ(handoff.lost_lines->load(), 2u);
  EXPECT_EQ(handoff.written_lines->load(), 0u);
}

// The thread ids of this process whose name is `name`.
std::set<std::string> threads_named(const std::string& name) {
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ids.insert(task.path().filename().string());
  }
  return ids;
}

TEST(StartAttemptLogWriter, NamedWriterAppendsOfferedLinesAndEndsWithTheLastSender) {
  TempDir temp;
  const std::string state_dir = (temp.path() / "state").string();
  ASSERT_TRUE(threads_named("router-telemetr").empty());

  std::optional<AttemptLogHandoff> handoff(start_attempt_log_writer(state_dir));
  EXPECT_EQ(handoff->directory, state_dir + "/telemetry");
  EXPECT_FALSE(fs::exists(state_dir));  // start-up creates nothing; the first line does
  EXPECT_TRUE(testing::eventually([] { return threads_named("router-telemetr").size() == 1; }));

  handoff->offer_line("one");
  handoff->offer_line("two");
  const auto written = handoff->written_lines;
  const auto lost = handoff->lost_lines;
  ASSERT_TRUE(testing::eventually([&] { return written->load() == 2; }));
  EXPECT_EQ(lost->load(), 0u);
  EXPECT_EQ(slurp(fs::path(state_dir) / "telemetry" / "attempts.jsonl"), "one\ntwo\n");

  handoff.reset();
  EXPECT_TRUE(testing::eventually([] { return threads_named("router-telemetr").empty(); }));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::telemetry
