// What the router adds to a chat completion end to end: the built `pellorin` binary, run as a
// process, against a direct call to the same loopback upstream, in one run. Each benchmark
// drives both paths with the same client and the same request bytes over kept-alive connections,
// alternating the two in rounds so that a change in the machine's load touches both alike.
//
// The router path is the real one: the server frame, the gate and route, the completion attempt,
// the dispatcher and the upstream HTTP client, on an unpaced compatible profile
// (requests_per_minute 0, so no state file is written per request) and, as a figure of its own,
// on the NVIDIA paced path (a flushed rate.json write per grant, the model health written per
// success).
//
// Figures are custom counters, in microseconds unless named otherwise: p50 and p99 of whole
// request times per path, their difference ("added") and ratio, and the requests per second of
// each path. Streams also give the latency of each chunk from the moment the upstream handed it
// to its server frame to the moment the client read it, and the router's resident memory while
// 64 streams are open. The direct path's throughput is the upstream's own: while the router's
// stays well below it, the upstream was not what held the router back.
//
// The MCP helper's router_delegate tools/call is set beside the chat request it makes, sent
// directly.
//
// Anthropic Messages requests take the converted road: the router turns them into chat requests
// for the same upstream and its chat replies back into Messages replies and events. Their direct
// path sends the chat request the router would send. A coding agent's ~50 KB streamed request is
// timed to its first and to its last event; the time a streamed chunk spends in the router is set
// beside the plain chat relay's; and the intake's repeated registry and profile lookups are timed
// on their own, in process, to show their share of what the router adds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "anthropic/request_conversion.hpp"
#include "bench_router.hpp"
#include "loopback_upstream.hpp"
#include "main/request/request_config.hpp"
#include "main/request/upstream_profile.hpp"
#include "mcp_helper/tool_call.hpp"
#include "platform/files.hpp"
#include "platform/http_router.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "support/build_paths.hpp"
#include "support/router_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace platform = pellorin::platform;
namespace testing = pellorin::testing;

const std::string kRouterKey = "bench-router-key-0123456789abcdefghijklmnop";
const std::string kUpstreamKey = "bench-upstream-key";

constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// A fast model's pace: 500 chunks a second per stream, so that 64 streams keep the router busy
// without turning the chunk latency into a queueing figure.
constexpr int kStreamChunks = 200;
constexpr auto kChunkSpacing = 2ms;
// The content of each chunk is "t" and the upstream's monotonic clock, in nanoseconds, at the
// moment the chunk left for the server frame. Client and upstream share the clock. A chat chunk
// carries it as its content, a Messages text delta as its text.
constexpr std::array<std::string_view, 3> kSentMarkers = {R"("content":"t)", R"("text":"t)",
                                                          R"("delta":"t)"};

std::string content_event(Clock::time_point sent) {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",)"
         R"("choices":[{"index":0,"delta":{"content":"t)" +
         std::to_string(sent.time_since_epoch().count()) + R"("},"finish_reason":null}]})" + "\n\n";
}

constexpr std::string_view kFinishEvent =
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",)"
    R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\n";

// The upstream's streamed answer: kStreamChunks content chunks kChunkSpacing apart, the finishing
// chunk and the end marker.
class TimedEvents final : public platform::ReplyStream {
 public:
  platform::StreamStep next(platform::MonotonicTime deadline) override {
    if (sent_ == kStreamChunks + 2) return platform::StreamStep::end();
    if (sent_ > 0 && sent_ < kStreamChunks) {
      const Clock::time_point due = first_ + sent_ * kChunkSpacing;
      if (Clock::now() < due) {
        std::this_thread::sleep_until(std::min(due, deadline));
        if (Clock::now() < due) return platform::StreamStep::pending();
      }
    }
    const Clock::time_point now = Clock::now();
    if (sent_ == 0) first_ = now;
    ++sent_;
    if (sent_ <= kStreamChunks) return platform::StreamStep::chunk(content_event(now));
    if (sent_ == kStreamChunks + 1) return platform::StreamStep::chunk(std::string(kFinishEvent));
    return platform::StreamStep::chunk("data: [DONE]\n\n");
  }

 private:
  int sent_ = 0;
  Clock::time_point first_{};
};

// The model of the coding agent's request: the upstream answers it with the recorded stream.
constexpr std::string_view kAgentModel = "lab-chat";

// A recorded chat stream, one event per chunk, each sent as soon as the server frame asks.
using Events = std::shared_ptr<const std::vector<std::string>>;

class RecordedEvents final : public platform::ReplyStream {
 public:
  explicit RecordedEvents(Events events) : events_(std::move(events)) {}

  platform::StreamStep next(platform::MonotonicTime) override {
    if (sent_ == events_->size()) return platform::StreamStep::end();
    return platform::StreamStep::chunk((*events_)[sent_++]);
  }

 private:
  Events events_;
  std::size_t sent_ = 0;
};

// Each event of a server-sent event stream with its blank line.
std::vector<std::string> split_events(std::string_view stream) {
  std::vector<std::string> events;
  for (std::size_t end; (end = stream.find("\n\n")) != std::string_view::npos;) {
    events.emplace_back(stream.substr(0, end + 2));
    stream.remove_prefix(end + 2);
  }
  return events;
}

platform::Router upstream_routes(Events agent_events) {
  platform::Router router;
  router.route("/v1/chat/completions", "POST", [agent_events](platform::HttpRequest& request) {
    if (request.body.find(R"("stream":true)") == std::string::npos) {
      return platform::HttpReply::json(200, std::string(kCompletion));
    }
    platform::HttpReply reply;
    reply.headers.add("content-type", "text/event-stream");
    if (request.body.find(R"("model":")" + std::string(kAgentModel) + '"') != std::string::npos) {
      reply.body = platform::ReplyStreamPtr(std::make_unique<RecordedEvents>(agent_events));
    } else {
      reply.body = platform::ReplyStreamPtr(std::make_unique<TimedEvents>());
    }
    return reply;
  });
  return router;
}

// ---- The client: one kept-alive connection speaking just enough HTTP/1.1 to time a reply.

struct ReplyHead {
  int status = 0;
  std::optional<std::int64_t> queue_ms;  // x-router-queue-ms, on the router's replies
  std::string refusal;                   // the start of the body, when the status is not 200
};

// Called with each decoded piece of a body and the instant its last byte was read.
using BodySink = std::function<void(std::string_view bytes, Clock::time_point arrival)>;

bool header_is(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         ::strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string_view header_value(std::string_view line) {
  std::string_view value = line.substr(line.find(':') + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

template <class Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

class LoopbackConnection {
 public:
  explicit LoopbackConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and reads its whole reply, a Content-Length or a chunked body.
  std::expected<ReplyHead, std::string> exchange(std::string_view request, const BodySink& sink) {
    if (fd_ < 0) return std::unexpected(std::string("cannot connect"));
    in_.erase(0, at_);
    at_ = 0;
    if (!send_all(request)) return std::unexpected("send: " + std::string(std::strerror(errno)));

    ReplyHead head;
    std::optional<std::size_t> length;
    bool chunked = false;
    auto status_line = line();
    if (!status_line || status_line->size() < 12) return std::unexpected(broken("status line"));
    head.status = parse_number<int>(std::string_view(*status_line).substr(9, 3)).value_or(0);
    for (;;) {
      auto field = line();
      if (!field) return std::unexpected(broken("head"));
      if (field->empty()) break;
      if (header_is(*field, "content-length")) {
        length = parse_number<std::size_t>(header_value(*field));
      } else if (header_is(*field, "transfer-encoding")) {
        chunked = header_value(*field).find("chunked") != std::string_view::npos;
      } else if (header_is(*field, "x-router-queue-ms")) {
        head.queue_ms = parse_number<std::int64_t>(header_value(*field));
      }
    }
    const BodySink keep_refusal = [&head](std::string_view bytes, Clock::time_point) {
      head.refusal.append(bytes.substr(0, 512 - std::min<std::size_t>(512, head.refusal.size())));
    };
    const BodySink& body_sink = head.status == 200 ? sink : keep_refusal;
    if (chunked) {
      if (!read_chunks(body_sink)) return std::unexpected(broken("chunked body"));
    } else {
      if (!fill_to(length.value_or(0))) return std::unexpected(broken("body"));
      body_sink(std::string_view(in_).substr(at_, length.value_or(0)), arrival_);
      at_ += length.value_or(0);
    }
    return head;
  }

 private:
  std::string broken(std::string_view where) const {
    return "the reply broke off in its " + std::string(where);
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // One read, stamped with the instant it returned.
  bool receive() {
    char buffer[64 * 1024];
    for (;;) {
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      arrival_ = Clock::now();
      in_.append(buffer, static_cast<std::size_t>(count));
      return true;
    }
  }

  bool fill_to(std::size_t unread) {
    while (in_.size() - at_ < unread) {
      if (!receive()) return false;
    }
    return true;
  }

  std::optional<std::string> line() {
    for (;;) {
      const std::size_t end = in_.find("\r\n", at_);
      if (end != std::string::npos) {
        std::string text = in_.substr(at_, end - at_);
        at_ = end + 2;
        return text;
      }
      if (!receive()) return std::nullopt;
    }
  }

  bool read_chunks(const BodySink& sink) {
    for (;;) {
      auto size_line = line();
      if (!size_line) return false;
      auto size = parse_number<std::size_t>(*size_line, 16);
      if (!size) return false;
      if (*size == 0) break;
      if (!fill_to(*size + 2)) return false;
      sink(std::string_view(in_).substr(at_, *size), arrival_);
      at_ += *size + 2;
    }
    for (;;) {  // trailers, up to the empty line
      auto trailer = line();
      if (!trailer) return false;
      if (trailer->empty()) return true;
    }
  }

  int fd_ = -1;
  std::string in_;
  std::size_t at_ = 0;
  Clock::time_point arrival_{};
};

// Splits a streamed body into events and times each content chunk from its upstream stamp.
class ChunkClock {
 public:
  explicit ChunkClock(std::vector<double>& latencies_us) : latencies_us_(latencies_us) {}

  void feed(std::string_view bytes, Clock::time_point arrival) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find("\n\n", start)) != std::string::npos;
         start = end + 2) {
      std::string_view event(pending_.data() + start, end - start);
      // A Responses stream repeats the whole text in its closing events; only its deltas carry
      // one chunk's stamp.
      if (event.find(R"("type":"response.)") != std::string_view::npos &&
          event.find(R"("type":"response.output_text.delta")") == std::string_view::npos) {
        continue;
      }
      std::optional<Clock::rep> sent;
      for (std::string_view marker : kSentMarkers) {
        const std::size_t at = event.find(marker);
        if (at != std::string_view::npos)
          sent = parse_number<Clock::rep>(event.substr(at + marker.size()));
      }
      if (!sent) continue;
      const Clock::time_point sent_at{Clock::duration(*sent)};
      latencies_us_.push_back(std::chrono::duration<double, std::micro>(arrival - sent_at).count());
    }
    pending_.erase(0, start);
  }

 private:
  std::vector<double>& latencies_us_;
  std::string pending_;
};

// The same bytes for both paths but the Host field. A request for `profile` names it; the
// router's default profile serves the others.
// `extra_head` holds further header lines, each ending "\r\n".
std::string post_request(std::uint16_t port, std::string_view target, std::string_view body,
                         std::string_view profile = {}, std::string_view extra_head = {}) {
  std::string head =
      "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + kRouterKey +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n" + std::string(extra_head);
  if (!profile.empty()) head += "x-tarnwick-connection-profile: " + std::string(profile) + "\r\n";
  return head + "\r\n" + std::string(body);
}

std::string chat_body(std::string_view model, bool stream) {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":"hi"}])" +
         (stream ? R"(,"stream":true})" : "}");
}

std::string chat_request(std::uint16_t port, std::string_view model, bool stream,
                         std::string_view profile = {}) {
  return post_request(port, "/v1/chat/completions", chat_body(model, stream), profile);
}

// The small Messages request: the chat request above as a Claude client sends it.
std::string messages_body(bool stream) {
  return R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}])" +
         std::string(stream ? R"(,"stream":true})" : "}");
}

// What the router sends upstream for a Messages body, so that the direct path carries the same
// chat request. The body holds no thinking block, so the replay key the router uses for it
// changes nothing in the conversion. Empty when the conversion refuses the body.
std::string converted_to_chat(std::string_view messages) {
  auto parsed = platform::parse_json(messages);
  if (!parsed) return {};
  auto chat = pellorin::anthropic::messages_request_to_chat(*parsed, true, false, std::nullopt);
  return chat ? platform::to_compact(*chat) : std::string();
}

// ---- Load: a number of connections, each sending one request after another.

// User and system time of a process, all its threads, from /proc; 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields that follow start after the
  // last ')'. utime and stime are the 14th and 15th fields, the state (the 3rd) coming first.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user_ticks = 0;
  long long system_ticks = 0;
  if (!(fields >> user_ticks >> system_ticks)) return 0;
  return static_cast<double>(user_ticks + system_ticks) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct LoadResult {
  std::vector<double> request_us;
  std::vector<double> first_event_us;  // from the request's start to its body's first bytes
  std::vector<double> last_event_us;   // and to its last
  std::vector<double> chunk_us;
  double seconds = 0;
  double process_cpu_seconds = 0;  // of Load::measured_process, while the clock ran
  std::int64_t max_queue_ms = 0;
  std::string failure;  // the first failure; empty when every reply was a 200 read to its end

  void merge(LoadResult other) {
    for (auto [mine, theirs] : {std::pair{&request_us, &other.request_us},
                                std::pair{&first_event_us, &other.first_event_us},
                                std::pair{&last_event_us, &other.last_event_us}}) {
      mine->insert(mine->end(), theirs->begin(), theirs->end());
    }
    chunk_us.insert(chunk_us.end(), other.chunk_us.begin(), other.chunk_us.end());
    seconds += other.seconds;
    process_cpu_seconds += other.process_cpu_seconds;
    max_queue_ms = std::max(max_queue_ms, other.max_queue_ms);
    if (failure.empty()) failure = std::move(other.failure);
  }
  double requests_per_second() const {
    return seconds > 0 ? static_cast<double>(request_us.size()) / seconds : 0;
  }
};

struct Load {
  std::uint16_t port = 0;
  std::string request{};
  int connections = 1;
  std::chrono::milliseconds duration{1000};
  int warmup_requests = 2;  // per connection, before the clock starts; not counted
  int max_requests = std::numeric_limits<int>::max();  // per connection
  std::chrono::milliseconds gap{0};                    // between request starts on a connection
  // Called about every 10 ms on the calling thread while the load runs, with the number of
  // requests in flight.
  std::function<void(int in_flight)> watch{};
  pid_t measured_process = 0;  // a process whose CPU time is taken while the clock runs
};

// Runs one connection's requests once every connection is ready; `began` and `finished` frame
// the measured part.
LoadResult run_connection(const Load& load, std::barrier<>& start_line, std::atomic<int>& in_flight,
                          Clock::time_point& began, Clock::time_point& finished) {
  LoadResult mine;
  ChunkClock chunks(mine.chunk_us);
  std::optional<Clock::time_point> first_arrival;
  Clock::time_point last_arrival{};
  const BodySink sink = [&](std::string_view bytes, Clock::time_point arrival) {
    if (!first_arrival) first_arrival = arrival;
    last_arrival = arrival;
    chunks.feed(bytes, arrival);
  };
  const BodySink warmup_sink = [](std::string_view, Clock::time_point) {};
  LoopbackConnection connection(load.port);
  auto exchange = [&](const BodySink& body_sink) -> std::optional<ReplyHead> {
    auto head = connection.exchange(load.request, body_sink);
    if (!head) {
      mine.failure = head.error();
    } else if (head->status != 200) {
      mine.failure = "HTTP status " + std::to_string(head->status) + ": " + head->refusal;
    } else {
      return *head;
    }
    return std::nullopt;
  };
  bool ready = true;
  for (int i = 0; i < load.warmup_requests && ready; ++i) {
    ready = exchange(warmup_sink).has_value();
    if (ready && load.gap.count() > 0) std::this_thread::sleep_for(load.gap);
  }
  start_line.arrive_and_wait();
  began = Clock::now();
  const Clock::time_point deadline = began + load.duration;
  for (int sent = 0; ready && sent < load.max_requests && Clock::now() < deadline; ++sent) {
    first_arrival.reset();
    const Clock::time_point sent_at = Clock::now();
    ++in_flight;
    auto head = exchange(sink);
    --in_flight;
    if (!head) break;
    auto since_sent = [&](Clock::time_point at) {
      return std::chrono::duration<double, std::micro>(at - sent_at).count();
    };
    mine.request_us.push_back(since_sent(Clock::now()));
    if (first_arrival) {
      mine.first_event_us.push_back(since_sent(*first_arrival));
      mine.last_event_us.push_back(since_sent(last_arrival));
    }
    mine.max_queue_ms = std::max(mine.max_queue_ms, head->queue_ms.value_or(0));
    if (load.gap.count() > 0) std::this_thread::sleep_until(sent_at + load.gap);
  }
  finished = Clock::now();
  return mine;
}

LoadResult run_load(const Load& load) {
  std::barrier<> start_line(load.connections + 1);
  std::atomic<int> in_flight{0};
  std::atomic<int> done{0};
  std::vector<LoadResult> results(load.connections);
  std::vector<Clock::time_point> began(load.connections);
  std::vector<Clock::time_point> finished(load.connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < load.connections; ++i) {
    threads.emplace_back([&, i] {
      results[i] = run_connection(load, start_line, in_flight, began[i], finished[i]);
      ++done;
    });
  }
  start_line.arrive_and_wait();
  const double cpu_before = load.measured_process > 0 ? cpu_seconds(load.measured_process) : 0;
  while (done < load.connections) {
    if (load.watch) load.watch(in_flight);
    std::this_thread::sleep_for(10ms);
  }
  for (auto& thread : threads) thread.join();
  LoadResult all;
  for (auto& result : results) all.merge(std::move(result));
  if (load.measured_process > 0) {
    all.process_cpu_seconds = cpu_seconds(load.measured_process) - cpu_before;
  }
  all.seconds = std::chrono::duration<double>(*std::max_element(finished.begin(), finished.end()) -
                                              *std::min_element(began.begin(), began.end()))
                    .count();
  return all;
}

// ---- The router process and the upstream, started once for every benchmark of the run.

std::optional<double> status_megabytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') {
      continue;
    }
    std::string_view value(line);
    value.remove_prefix(field.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    if (auto kilobytes = parse_number<std::int64_t>(value)) return *kilobytes / 1024.0;
  }
  return std::nullopt;
}

std::string registry_for(const std::string& upstream_url) {
  return R"({"requests_per_minute": 38,)"
         R"( "profiles": {"default": {"provider": "compatible", "base_url": ")" +
         upstream_url +
         R"(/v1", "requests_per_minute": 0, "api_key_env": "BENCH_UPSTREAM_KEY"},)"
         R"( "nv": {"provider": "nvidia", "account_id": "bench",)"
         R"( "api_key_env": "BENCH_UPSTREAM_KEY"}},)"
         R"( "models": {"m": {"connection_profile": "default", "kind": "chat"},)"
         R"( "lab-chat": {"connection_profile": "default", "kind": "chat"},)"
         R"( "nv-m": {"connection_profile": "nv", "kind": "chat"}}})";
}

// A fixture of the test suite: the coding agent's request and its recorded streams.
std::expected<std::string, std::string> agent_fixture(std::string_view name) {
  auto text = platform::read_file(testing::pellorin_source_dir() + "/tests/fixtures/anthropic/" +
                                  std::string(name));
  if (!text) return std::unexpected(text.error().what);
  return std::move(*text);
}

struct Rig {
  std::unique_ptr<pellorin::bench::LoopbackUpstream> upstream;
  std::unique_ptr<testing::RouterProcess> router;
  std::uint16_t router_port = 0;
  std::optional<double> fresh_rss_mb;  // right after start, before any request
  std::string error;
};

Rig start_rig() {
  Rig rig;
  auto agent_stream = agent_fixture("golden_chat_stream.sse");
  if (!agent_stream) {
    rig.error = agent_stream.error();
    return rig;
  }
  rig.upstream = std::make_unique<pellorin::bench::LoopbackUpstream>(upstream_routes(
      std::make_shared<const std::vector<std::string>>(split_events(*agent_stream))));
  const std::string url = rig.upstream->url();
  auto port = testing::start_on_free_port(
      rig.router, [&](testing::RouterProcess& router, std::uint16_t port) {
        return router.start(
            {"--config", router.write_registry(registry_for(url)), "--state-dir",
             router.state_dir(), "--port", std::to_string(port), "--upstream-url", url + "/v1"},
            {{"PELLORIN_API_KEY", kRouterKey},
             {"PELLORIN_API_KEY_FILE", std::nullopt},
             {"BENCH_UPSTREAM_KEY", kUpstreamKey}});
      });
  if (!port) {
    rig.error = "the router did not start: " + port.error();
    return rig;
  }
  rig.router_port = *port;
  rig.fresh_rss_mb = status_megabytes(rig.router->pid(), "VmRSS");
  return rig;
}

Rig& rig() {
  static Rig started = start_rig();
  return started;
}

// The rate stores and the model health anywhere under the state directory, with their
// modification stamps: what a paced request writes.
using StateStamps = std::map<std::string, std::filesystem::file_time_type>;

StateStamps state_file_stamps() {
  StateStamps stamps;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(rig().router->state_dir(), error)) {
    const std::string name = entry.path().filename().string();
    if (name != "rate.json" && name != "model-recovery.json") continue;
    auto stamp = std::filesystem::last_write_time(entry.path(), error);
    if (!error) stamps.emplace(entry.path().string(), stamp);
  }
  return stamps;
}

// Files written or created since `before`.
int written_since(const StateStamps& before) {
  int written = 0;
  for (const auto& [path, stamp] : state_file_stamps()) {
    auto earlier = before.find(path);
    written += earlier == before.end() || earlier->second != stamp ? 1 : 0;
  }
  return written;
}

// ---- Figures.

// Nearest rank.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return std::nan("");
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
  const std::size_t index = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

void report_times(benchmark::State& state, std::string_view what, const std::vector<double>& direct,
                  const std::vector<double>& router) {
  for (const auto& [name, fraction] : {std::pair{"p50", 0.50}, std::pair{"p99", 0.99}}) {
    const double direct_us = percentile(direct, fraction);
    const double router_us = percentile(router, fraction);
    const std::string suffix = std::string(what) + "_" + name;
    state.counters["direct_" + suffix + "_us"] = direct_us;
    state.counters["router_" + suffix + "_us"] = router_us;
    state.counters["added_" + suffix + "_us"] = router_us - direct_us;
    state.counters["ratio_" + suffix] = router_us / direct_us;
  }
}

void report_comparison(benchmark::State& state, const LoadResult& direct,
                       const LoadResult& router) {
  report_times(state, "request", direct.request_us, router.request_us);
  state.counters["direct_rps"] = direct.requests_per_second();
  state.counters["router_rps"] = router.requests_per_second();
  state.counters["rps_ratio"] = router.requests_per_second() / direct.requests_per_second();
  state.counters["router_requests"] = static_cast<double>(router.request_us.size());
  state.counters["router_cpu_us_per_request"] =
      router.process_cpu_seconds * 1e6 / static_cast<double>(router.request_us.size());
}

// One way to the upstream's answer: straight to it, or through the router.
struct Path {
  std::string_view name;  // names the path in a failure
  bool through_router = false;
  std::string target;
  std::string body;
  std::string extra_head{};  // header lines beyond post_request's own
};

// Runs the same load on each path in turn, `rounds` times over, and gives each path's merged
// results in the order of `paths`.
std::vector<LoadResult> compare_paths(const Load& load, const std::vector<Path>& paths, int rounds,
                                      const std::function<void(int)>& router_watch = {}) {
  std::vector<LoadResult> results(paths.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Load path_load = load;
      path_load.port = paths[i].through_router ? rig().router_port : rig().upstream->port();
      path_load.request =
          post_request(path_load.port, paths[i].target, paths[i].body, {}, paths[i].extra_head);
      if (paths[i].through_router) {
        path_load.watch = router_watch;
        path_load.measured_process = rig().router->pid();
      }
      results[i].merge(run_load(path_load));
    }
  }
  return results;
}

// Runs the same chat load for model "m" on both paths, alternating, and gives the merged results.
std::pair<LoadResult, LoadResult> compare(const Load& load, bool stream, int rounds,
                                          const std::function<void(int)>& router_watch = {}) {
  const std::string body = chat_body("m", stream);
  auto results = compare_paths(load,
                               {{"direct", false, "/v1/chat/completions", body},
                                {"router", true, "/v1/chat/completions", body}},
                               rounds, router_watch);
  return {std::move(results[0]), std::move(results[1])};
}

bool usable(benchmark::State& state, std::string_view name, const LoadResult& result) {
  std::string failure = result.failure;
  if (failure.empty() && result.request_us.empty()) failure = "no request completed";
  if (!failure.empty()) state.SkipWithError((std::string(name) + ": " + failure).c_str());
  return failure.empty();
}

bool usable(benchmark::State& state, const LoadResult& direct, const LoadResult& router) {
  return usable(state, "direct", direct) && usable(state, "router", router);
}

bool usable(benchmark::State& state, const std::vector<Path>& paths,
            const std::vector<LoadResult>& results) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!usable(state, paths[i].name, results[i])) return false;
  }
  return true;
}

bool rig_ready(benchmark::State& state) {
  if (!rig().error.empty()) state.SkipWithError(rig().error.c_str());
  return rig().error.empty();
}

// The router's resident memory when it has started and served nothing.
void BM_RouterFreshMemory(benchmark::State& state) {
  if (!rig_ready(state)) return;
  for (auto _ : state) {
  }
  state.counters["router_fresh_rss_mb"] = rig().fresh_rss_mb.value_or(std::nan(""));
}
BENCHMARK(BM_RouterFreshMemory)->Iterations(1);

// One comparison at each of 1, 16 and 64 kept-alive connections.
void at_each_connection_count(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("connections")->Arg(1)->Arg(16)->Arg(64);
  benchmark->Iterations(1)->Unit(benchmark::kMillisecond);
}

// A small whole reply through the unpaced compatible profile.
void BM_WholeReply(benchmark::State& state) {
  if (!rig_ready(state)) return;
  const int connections = static_cast<int>(state.range(0));
  std::pair<LoadResult, LoadResult> results;
  const auto stamps = state_file_stamps();
  for (auto _ : state) {
    results = compare(Load{.connections = connections, .duration = 1500ms}, /*stream=*/false,
                      /*rounds=*/3);
  }
  if (!usable(state, results.first, results.second)) return;
  report_comparison(state, results.first, results.second);
  state.counters["state_files_written"] = written_since(stamps);
}
BENCHMARK(BM_WholeReply)->Apply(at_each_connection_count);

// A streamed reply of kStreamChunks chunks through the unpaced compatible profile; at 64
// connections also the router's resident memory while every stream is open.
void BM_StreamedReply(benchmark::State& state) {
  if (!rig_ready(state)) return;
  const int connections = static_cast<int>(state.range(0));
  const pid_t router_pid = rig().router->pid();
  std::optional<double> all_open_rss_mb;
  auto watch = [&](int in_flight) {
    if (in_flight < 64) return;
    auto rss = status_megabytes(router_pid, "VmRSS");
    if (rss) all_open_rss_mb = std::max(all_open_rss_mb.value_or(0), *rss);
  };
  std::pair<LoadResult, LoadResult> results;
  for (auto _ : state) {
    results = compare(Load{.connections = connections, .duration = 2000ms, .warmup_requests = 1},
                      /*stream=*/true, /*rounds=*/2, watch);
  }
  if (!usable(state, results.first, results.second)) return;
  report_comparison(state, results.first, results.second);
  report_times(state, "chunk", results.first.chunk_us, results.second.chunk_us);
  state.counters["router_chunks"] = static_cast<double>(results.second.chunk_us.size());
  if (all_open_rss_mb) state.counters["router_rss_64_streams_mb"] = *all_open_rss_mb;
  if (auto peak = status_megabytes(router_pid, "VmHWM"))
    state.counters["router_peak_rss_mb"] = *peak;
}
BENCHMARK(BM_StreamedReply)->Apply(at_each_connection_count);

// The NVIDIA paced path, one connection: every grant writes and flushes rate.json and every
// success writes the model's health. Requests start 1.7 s apart, past the 1.63 s spacing of 38
// requests a minute, so that no pacing wait enters the figure: max_queue_ms (the router's own
// x-router-queue-ms, which includes the grant's rate.json write) stays far below that spacing.
void BM_NvidiaPacedWholeReply(benchmark::State& state) {
  if (!rig_ready(state)) return;
  constexpr int kRequests = 12;
  LoadResult direct;
  LoadResult router;
  const auto stamps = state_file_stamps();
  for (auto _ : state) {
    direct = run_load(Load{.port = rig().upstream->port(),
                           .request = chat_request(rig().upstream->port(), "nv-m", false, "nv"),
                           .duration = 1500ms});
    router = run_load(Load{.port = rig().router_port,
                           .request = chat_request(rig().router_port, "nv-m", false, "nv"),
                           .duration = 60s,
                           .warmup_requests = 1,
                           .max_requests = kRequests,
                           .gap = 1700ms});
  }
  if (!usable(state, direct, router)) return;
  report_times(state, "request", direct.request_us, router.request_us);
  state.counters["router_requests"] = static_cast<double>(router.request_us.size());
  state.counters["max_queue_ms"] = static_cast<double>(router.max_queue_ms);
  state.counters["state_files_written"] = written_since(stamps);
}
BENCHMARK(BM_NvidiaPacedWholeReply)->Iterations(1)->Unit(benchmark::kMillisecond);

// One request at a time on each of `paths`, 1.5 s a path, three rounds; none when a path failed
// (the benchmark is then skipped).
std::vector<LoadResult> compare_whole(benchmark::State& state, const std::vector<Path>& paths) {
  std::vector<LoadResult> results;
  for (auto _ : state) {
    results = compare_paths(Load{.duration = 1500ms}, paths, /*rounds=*/3);
  }
  if (!usable(state, paths, results)) return {};
  return results;
}

// ---- Anthropic Messages on the converted road.

// The router's added p50 on the small whole Messages reply, once measured, for the share of it
// that the intake's profile lookups take.
std::optional<double>& messages_added_p50_us() {
  static std::optional<double> added;
  return added;
}

// The body of one reply on a connection of its own.
std::expected<std::string, std::string> fetch_body(std::uint16_t port, std::string_view request) {
  LoopbackConnection connection(port);
  std::string body;
  auto head = connection.exchange(
      request, [&body](std::string_view bytes, Clock::time_point) { body.append(bytes); });
  if (!head) return std::unexpected(head.error());
  if (head->status != 200) {
    return std::unexpected("HTTP status " + std::to_string(head->status) + ": " + head->refusal);
  }
  return body;
}

// The small Messages request's chat form sent directly and to the router's chat route, and the
// request itself sent to the router's Messages route; none, and the benchmark skipped, when the
// rig did not start or the request does not convert.
std::vector<Path> small_messages_paths(benchmark::State& state, bool stream) {
  if (!rig_ready(state)) return {};
  const std::string chat = converted_to_chat(messages_body(stream));
  if (chat.empty()) {
    state.SkipWithError("the small Messages request does not convert");
    return {};
  }
  return {{"direct", false, "/v1/chat/completions", chat},
          {"router chat", true, "/v1/chat/completions", chat},
          {"router messages", true, "/v1/messages", messages_body(stream)}};
}

// The small Messages request converted to chat and answered whole, beside the same chat request
// sent directly and sent to the router's chat route: "added" is the Messages road's, and
// messages_over_chat what the conversions add to the chat relay.
void BM_MessagesWholeReply(benchmark::State& state) {
  const std::vector<Path> paths = small_messages_paths(state, /*stream=*/false);
  if (paths.empty()) return;
  const std::vector<LoadResult> results = compare_whole(state, paths);
  if (results.empty()) return;
  const auto& [direct, chat_relay, messages] = std::tie(results[0], results[1], results[2]);
  report_comparison(state, direct, messages);
  const double direct_p50 = percentile(direct.request_us, 0.50);
  const double chat_p50 = percentile(chat_relay.request_us, 0.50);
  const double messages_p50 = percentile(messages.request_us, 0.50);
  state.counters["added_chat_request_p50_us"] = chat_p50 - direct_p50;
  state.counters["messages_over_chat_p50_us"] = messages_p50 - chat_p50;
  messages_added_p50_us() = messages_p50 - direct_p50;
}
BENCHMARK(BM_MessagesWholeReply)->Iterations(1)->Unit(benchmark::kMillisecond);

// A coding agent's streamed request (~50 KB, twelve tools, thinking) through the router, against
// the chat request the router makes of it sent directly; the upstream answers both with the same
// recorded chat stream, one event per chunk. Timed from the request's start to the first event
// the client reads and to the last. The router's events are checked against the recorded
// Messages events first, so that the figures are those of the right answer.
void BM_MessagesAgentStream(benchmark::State& state) {
  if (!rig_ready(state)) return;
  auto request = agent_fixture("agent_request.json");
  auto chat = agent_fixture("agent_request_chat.json");
  auto events = agent_fixture("golden_messages_events.sse");
  for (const auto* text : {&request, &chat, &events}) {
    if (!*text) {
      state.SkipWithError(text->error().c_str());
      return;
    }
  }
  const std::vector<Path> paths = {{"direct", false, "/v1/chat/completions", *chat},
                                   {"router", true, "/v1/messages?beta=true", *request}};
  auto answer = fetch_body(rig().router_port,
                           post_request(rig().router_port, paths[1].target, paths[1].body));
  if (!answer || *answer != *events) {
    const std::string failure =
        answer ? "the router's events differ from the recorded ones: " + answer->substr(0, 300)
               : "router: " + answer.error();
    state.SkipWithError(failure.c_str());
    return;
  }
  const std::vector<LoadResult> results = compare_whole(state, paths);
  if (results.empty()) return;
  const LoadResult& direct = results[0];
  const LoadResult& router = results[1];
  report_times(state, "first_event", direct.first_event_us, router.first_event_us);
  report_times(state, "last_event", direct.last_event_us, router.last_event_us);
  state.counters["request_kb"] = static_cast<double>(request->size()) / 1024;
  state.counters["router_requests"] = static_cast<double>(router.request_us.size());
  state.counters["router_cpu_us_per_request"] =
      router.process_cpu_seconds * 1e6 / static_cast<double>(router.request_us.size());
}
BENCHMARK(BM_MessagesAgentStream)->Iterations(1)->Unit(benchmark::kMillisecond);

// The timed stream on each of `paths` at the benchmark's connection count, alternating; none
// when a path failed (the benchmark is then skipped).
std::vector<LoadResult> compare_streams(benchmark::State& state, const std::vector<Path>& paths) {
  std::vector<LoadResult> results;
  for (auto _ : state) {
    results = compare_paths(Load{.connections = static_cast<int>(state.range(0)),
                                 .duration = 2000ms,
                                 .warmup_requests = 1},
                            paths, /*rounds=*/2);
  }
  if (!usable(state, paths, results)) return {};
  return results;
}

// The timed stream of kStreamChunks chunks, directly, through the router's chat relay and as a
// Messages stream: what the router adds to each chunk on the way to the client, on each road.
// messages_to_chat_added_chunk_p50 sets the Messages road's addition against the relay's.
void BM_MessagesStreamedChunks(benchmark::State& state) {
  const std::vector<Path> paths = small_messages_paths(state, /*stream=*/true);
  if (paths.empty()) return;
  const std::vector<LoadResult> results = compare_streams(state, paths);
  if (results.empty()) return;
  const auto& [direct, chat_relay, messages] = std::tie(results[0], results[1], results[2]);
  report_times(state, "chat_chunk", direct.chunk_us, chat_relay.chunk_us);
  report_times(state, "messages_chunk", direct.chunk_us, messages.chunk_us);
  const double direct_p50 = percentile(direct.chunk_us, 0.50);
  state.counters["messages_to_chat_added_chunk_p50"] =
      (percentile(messages.chunk_us, 0.50) - direct_p50) /
      (percentile(chat_relay.chunk_us, 0.50) - direct_p50);
  state.counters["router_messages_chunks"] = static_cast<double>(messages.chunk_us.size());
}
BENCHMARK(BM_MessagesStreamedChunks)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The MCP helper's delegation.

// A router_delegate tools/call to /mcp, carried out as an in-process chat request, beside the
// chat request it makes, sent directly to the upstream and to the router's chat route: "added" is
// the delegation's over the direct call, mcp_over_chat what the MCP transport, the tool call and
// the reply conversion add to the chat relay. The tool result is checked first, so that the
// figures are those of a delegation that succeeded.
void BM_McpDelegateWholeReply(benchmark::State& state) {
  if (!rig_ready(state)) return;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"router_delegate",)"
      R"("arguments":{"model":"m","task":"hi"}}})";
  const std::string chat = platform::to_compact(
      pellorin::mcp_helper::build_delegate_body({.model = "m",
                                                 .task = "hi",
                                                 .context = std::nullopt,
                                                 .reasoning_effort = std::nullopt,
                                                 .connection_profile = std::nullopt}));
  const std::string accept = "Accept: application/json, text/event-stream\r\n";
  const std::vector<Path> paths = {{"direct", false, "/v1/chat/completions", chat},
                                   {"router chat", true, "/v1/chat/completions", chat},
                                   {"router mcp", true, "/mcp", call, accept}};
  auto answer =
      fetch_body(rig().router_port, post_request(rig().router_port, "/mcp", call, {}, accept));
  if (!answer || answer->find(R"("isError":false)") == std::string::npos) {
    const std::string failure =
        answer ? "the delegation failed: " + answer->substr(0, 300) : "router: " + answer.error();
    state.SkipWithError(failure.c_str());
    return;
  }
  const std::vector<LoadResult> results = compare_whole(state, paths);
  if (results.empty()) return;
  const auto& [direct, chat_relay, mcp] = std::tie(results[0], results[1], results[2]);
  report_comparison(state, direct, mcp);
  for (const auto& [name, fraction] : {std::pair{"p50", 0.50}, std::pair{"p99", 0.99}}) {
    state.counters[std::string("mcp_over_chat_") + name + "_us"] =
        percentile(mcp.request_us, fraction) - percentile(chat_relay.request_us, fraction);
  }
}
BENCHMARK(BM_McpDelegateWholeReply)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Responses on the converted road.

// The small chat request as a Responses client sends it, streamed.
constexpr std::string_view kResponsesBody = R"({"model":"m","input":"hi","stream":true})";

// The timed stream of kStreamChunks chunks, directly, through the router's chat relay and as a
// Responses event stream: what the converted Responses road adds to the whole request and to
// each chunk, beside what the chat relay adds.
void BM_ResponsesStreamedReply(benchmark::State& state) {
  if (!rig_ready(state)) return;
  const std::string chat = chat_body("m", /*stream=*/true);
  const std::vector<Path> paths = {
      {"direct", false, "/v1/chat/completions", chat},
      {"router chat", true, "/v1/chat/completions", chat},
      {"router responses", true, "/v1/responses", std::string(kResponsesBody)}};
  const std::vector<LoadResult> results = compare_streams(state, paths);
  if (results.empty()) return;
  const auto& [direct, chat_relay, responses] = std::tie(results[0], results[1], results[2]);
  report_comparison(state, direct, responses);
  report_times(state, "chat_chunk", direct.chunk_us, chat_relay.chunk_us);
  report_times(state, "responses_chunk", direct.chunk_us, responses.chunk_us);
  state.counters["router_responses_chunks"] = static_cast<double>(responses.chunk_us.size());
}
BENCHMARK(BM_ResponsesStreamedReply)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A converted Messages request looks up the registry snapshot and its connection profile three
// times before rotation takes them once more for itself: for its road, and twice for the replay
// key of a chat-completions connection (a whole reply with stop sequences looks once more for
// the local stop list). One lookup, in process, on the rig's registry: the snapshot of an
// unchanged file and the default profile, whose key is read from the environment.
constexpr int kIntakeResolutions = 3;

void BM_IntakeProfileResolution(benchmark::State& state) {
  ::setenv("BENCH_UPSTREAM_KEY", kUpstreamKey.c_str(), 1);
  const std::string upstream_url = "http://127.0.0.1:9";
  auto registry = platform::parse_json(registry_for(upstream_url));
  if (!registry) {
    state.SkipWithError("the registry does not parse");
    return;
  }
  const pellorin::bench::BenchStateDir dir(*registry, upstream_url + "/v1");
  pellorin::main::RouterState& router_state = *dir.state();
  const platform::Headers headers{{"host", "127.0.0.1"},
                                  {"authorization", "Bearer " + kRouterKey},
                                  {"content-type", "application/json"}};
  const Clock::time_point began = Clock::now();
  for (auto _ : state) {
    auto snapshot = pellorin::main::load_config_for_request(*router_state.config,
                                                            platform::CancelToken::never());
    if (!snapshot) {
      state.SkipWithError(platform::to_compact(snapshot.error().body).c_str());
      return;
    }
    auto connection =
        pellorin::main::resolve_upstream_profile(router_state, (*snapshot)->view, headers);
    if (!connection) {
      state.SkipWithError(platform::to_compact(connection.error().body).c_str());
      return;
    }
    benchmark::DoNotOptimize(connection);
  }
  const double each_us = std::chrono::duration<double, std::micro>(Clock::now() - began).count() /
                         static_cast<double>(state.iterations());
  state.counters["resolution_us"] = each_us;
  state.counters["intake_resolutions_us"] = kIntakeResolutions * each_us;
  if (auto added = messages_added_p50_us()) {
    state.counters["share_of_messages_added_p50"] = kIntakeResolutions * each_us / *added;
  }
}
BENCHMARK(BM_IntakeProfileResolution)->Unit(benchmark::kMicrosecond);

}  // namespace
