// Reading documentation pages through a connection profile's client, against a fake site.
#include "discovery/official_docs.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/heap.hpp"
#include "platform/memory_budget.hpp"
#include "support/docs_profile.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using testing::DocsProfile;
using testing::FakeUpstream;
using Steady = std::chrono::steady_clock;

// Threads of this process now.
std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

testing::Rule page_rule(std::string path, int status, std::string body,
                        testing::Headers headers = {}) {
  return {{.path = std::move(path)},
          testing::Reply{.status = status, .headers = std::move(headers), .body = std::move(body)}};
}

TEST(OfficialDocs, PagesAnswerWithTheirTextOrTheFirstCheckThatFails) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    testing::Headers headers;
    // The text, or the message before the address.
    std::string expected;
    bool ok;
  };
  const std::string cap(kOfficialDocumentMaxBytes, 'a');
  const std::vector<Case> cases = {
      {"/empty", 200, "", {}, "", true},
      {"/203", 203, "two hundred three", {}, "two hundred three", true},
      {"/299", 299, "two ninety-nine", {}, "two ninety-nine", true},
      {"/300",
       300,
       "see other",
       {{"location", "/elsewhere"}},
       "Official documentation HTTP 300: ",
       false},
      {"/404", 404, "missing", {}, "Official documentation HTTP 404: ", false},
      {"/500", 500, "broken", {}, "Official documentation HTTP 500: ", false},
      {"/cap", 200, cap, {}, cap, true},
      {"/over", 200, cap + "a", {}, "Official document exceeds 4 MiB: ", false},
      // Kept as sent: U+FEFF first.
      {"/bom", 200, "\xEF\xBB\xBFmodels", {}, "\xEF\xBB\xBFmodels", true},
      {"/latin1",
       200,
       "caf\xE9",
       {{"content-type", "text/plain; charset=iso-8859-1"}},
       "Official document is not UTF-8: ",
       false},
      // Too large and not UTF-8: the size is checked first.
      {"/over-latin1",
       200,
       std::string(kOfficialDocumentMaxBytes + 1, '\xE9'),
       {},
       "Official document exceeds 4 MiB: ",
       false},
  };
  FakeUpstream site;
  for (const Case& c : cases) site.add_rule(page_rule(c.path, c.status, c.body, c.headers));
  DocsProfile profile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = site.url() + c.path;
    auto page = fetch_official_document(profile.client(), url, platform::CancelToken());
    if (c.ok) {
      ASSERT_TRUE(page.has_value()) << page.error();
      EXPECT_EQ(page->size(), c.expected.size());
      EXPECT_TRUE(*page == c.expected);
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error(), c.expected + url);
    }
  }
  // A 300 is handed back, not followed.
  EXPECT_EQ(site.requests().size(), cases.size());
}

TEST(OfficialDocs, AddressesThatReachNoServerCannotBeFetched) {
  DocsProfile profile;
  const std::vector<std::string> urls = {"http:///x.md", "not a url",
                                         FakeUpstream::refused_url() + "/x.md"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto page = fetch_official_document(profile.client(), url, platform::CancelToken());
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), "Cannot fetch official documentation: " + url);
  }
}

// The request carries the documentation user-agent alone: nothing of the profile's credential or
// headers, public or secret, reaches the documentation site.
TEST(OfficialDocs, OneGetWithTheDocumentationUserAgentAndNoSecret) {
  FakeUpstream site;
  site.add_rule(page_rule("/models/acme.md", 200, "# Acme"));
  DocsProfile profile;
  auto page = fetch_official_document(profile.client(), site.url() + "/models/acme.md",
                                      platform::CancelToken());
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page, "# Acme");

  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::RecordedRequest& request = requests.front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/models/acme.md");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.headers.get_all("user-agent"),
            std::vector<std::string_view>{kOfficialDocumentUserAgent});
  for (std::string_view name : {"authorization", "x-api-key", "x-org", "x-org-secret"}) {
    EXPECT_FALSE(request.headers.contains(name)) << name;
  }
  for (const auto& [name, value] : request.headers) {
    EXPECT_EQ(value.find(testing::kDocsProfileKey), std::string::npos) << name;
    EXPECT_EQ(value.find(testing::kDocsProfileHeaderSecret), std::string::npos) << name;
  }
}

// The limit covers the wait for the head and the body alike, and the time-out wins over whatever
// the step that ran past it found. The exchange is dropped: the site sees its connection closed.
TEST(OfficialDocs, APageThatTakesLongerThanTheLimitTimesOut) {
  std::vector<testing::Piece> trickle;
  for (int i = 0; i < 40; ++i) trickle.push_back({50ms, "x"});
  FakeUpstream site;
  site.add_rule({{.path = "/stalled"}, testing::Stall{}});
  site.add_rule({{.path = "/trickled"}, testing::Stream{.pieces = trickle}});
  DocsProfile profile;
  const std::size_t threads_before = thread_count();
  for (const std::string_view path : {"/stalled", "/trickled"}) {
    SCOPED_TRACE(path);
    const std::string url = site.url() + std::string(path);
    const auto before = Steady::now();
    auto page = fetch_official_document(profile.client(), url, platform::CancelToken(), 300ms);
    const auto took = Steady::now() - before;
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), "Official documentation timed out: " + url);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s) << "about the limit, far from the trickle's two seconds";
  }
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_TRUE(site.wait_for_close(request.connection_id, 2s)) << request.target;
  }
  // The fake's connection threads end with their connections; nothing the fetch started is left.
  EXPECT_TRUE(testing::eventually([&] { return thread_count() <= threads_before; }, 5s));
}

// A body that would never end is read only up to the cap, and its connection is dropped.
TEST(OfficialDocs, AnEndlessBodyStopsAtTheCap) {
  const std::string piece(64 * 1024, 'm');
  std::vector<testing::Piece> endless(2 * kOfficialDocumentMaxBytes / piece.size(),
                                      testing::Piece{0ms, piece});
  // Nor does it end after them: a fetch that read on would wait here until its time-out.
  endless.back().delay = 60s;
  FakeUpstream site;
  site.add_rule({{}, testing::Stream{.pieces = std::move(endless)}});
  DocsProfile profile;
  const std::string url = site.url() + "/endless.md";
  auto page = fetch_official_document(profile.client(), url, platform::CancelToken());
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "Official document exceeds 4 MiB: " + url);
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_TRUE(site.wait_for_close(site.requests().front().connection_id, 2s));
}

// The page's buffer grows within the cap, each growth drawn from the memory budget before it is
// made (the old room and the new one together, while the bytes move), so the reservation the
// caller keeps is what the text holds, and a page the budget cannot hold is refused. A page the
// budget would hold at rest, but not while its last growth moves it from at least half the cap
// into the whole cap, is refused too: a fetch that grew the buffer first and drew its room after
// would never ask for both at once, and would pass.
TEST(OfficialDocs, APageIsDrawnFromTheMemoryBudgetAsItsBufferGrows) {
  struct Case {
    std::string path;
    std::size_t size;
    std::size_t budget;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/small", 100, std::size_t{1} << 30, true},
      {"/three-mib", 3 << 20, std::size_t{1} << 30, true},
      {"/cap", kOfficialDocumentMaxBytes, std::size_t{1} << 30, true},
      {"/over-budget", 1 << 20, 512 << 10, false},
      {"/cap-in-motion", kOfficialDocumentMaxBytes,
       kOfficialDocumentMaxBytes + 1 + kOfficialDocumentMaxBytes / 4, false},
  };
  FakeUpstream site;
  for (const Case& c : cases) site.add_rule(page_rule(c.path, 200, std::string(c.size, 'p')));
  DocsProfile profile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto budget = std::make_shared<platform::MemoryBudget>(c.budget, [] {});
    platform::MemoryReservation held(budget);
    const std::string url = site.url() + c.path;
    auto page = fetch_official_document(profile.client(), url, platform::CancelToken(),
                                        kOfficialDocumentTimeLimit, &held);
    if (!c.ok) {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error(), "Official document exceeds the router's memory budget: " + url);
      EXPECT_TRUE(held.refused());
      continue;
    }
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->size(), c.size);
    EXPECT_LE(page->capacity(), kOfficialDocumentMaxBytes);
    EXPECT_EQ(held.held(), platform::string_heap_bytes(*page));
    EXPECT_EQ(budget->in_use(), held.held());
  }
}

// The caller's own stop is not a time-out: the catalog build stops on the cancellation text.
TEST(OfficialDocs, TheCallersCancellationIsNotATimeOut) {
  FakeUpstream site;
  site.add_rule({{}, testing::Stall{}});
  DocsProfile profile;
  platform::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  const auto before = Steady::now();
  auto page = fetch_official_document(profile.client(), site.url() + "/slow.md", cancel, 10s);
  canceller.join();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), platform::kCancelledError);
  EXPECT_LT(Steady::now() - before, 5s);

  auto again = fetch_official_document(profile.client(), site.url() + "/slow.md", cancel);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), platform::kCancelledError);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
