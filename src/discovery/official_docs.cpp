/*
 * Downloads one official documentation page under a single time limit that covers the request and
 * every body read, and stops as soon as the caller cancels. The body is gathered chunk by chunk
 * under both the size cap and the caller's memory reservation, then accepted only if it is valid
 * UTF-8. Every failure message ends with the url.
 */
#include "discovery/official_docs.hpp"

#include <optional>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/heap.hpp"
#include "platform/text.hpp"

namespace pellorin::discovery {

std::expected<std::string, std::string> fetch_official_document(platform::HttpClient& client,
                                                                std::string_view url,
                                                                const platform::CancelToken& cancel,
                                                                std::chrono::milliseconds limit,
                                                                platform::MemoryReservation* held) {
  using Steady = std::chrono::steady_clock;
  // One deadline for the whole fetch: it goes to the request and to each body read, so a slow
  // trickle of chunks cannot extend it.
  const Steady::time_point deadline = Steady::now() + limit;
  // For example, a 404 becomes "Official documentation HTTP 404: " followed by the url.
  const auto failure = [url](std::string_view what) {
    std::string text(what);
    text += url;
    return platform::fail(std::move(text));
  };
  // Checked after every wait: the caller's stop comes first, then the time limit, which wins over
  // whatever the step that ran past it found.
  const auto stopped = [&]() -> std::optional<std::unexpected<std::string>> {
    if (cancel.is_cancelled()) return platform::fail(platform::kCancelledError);
    if (Steady::now() >= deadline) return failure("Official documentation timed out: ");
    return std::nullopt;
  };

  platform::UpstreamRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.add("user-agent", std::string(kOfficialDocumentUserAgent));
  request.deadline = deadline;
  auto response = client.send(std::move(request), cancel);
  // Checked before the response is looked at, so cancellation or an expired deadline is reported
  // even when send returned a response.
  if (auto stop = stopped()) return *stop;
  if (!response) return failure("Cannot fetch official documentation: ");
  if (response->status < 200 || response->status > 299) {
    return failure("Official documentation HTTP " + std::to_string(response->status) + ": ");
  }

  std::string body;
  while (true) {
    auto step = response->body->next(deadline);
    if (auto stop = stopped()) return *stop;
    if (!step || step->kind == platform::StreamStep::Kind::kError) {
      return failure("Cannot read official documentation: ");
    }
    if (step->kind == platform::StreamStep::Kind::kEnd) break;
    // Steps that are neither chunk, end nor error are skipped.
    if (step->kind != platform::StreamStep::Kind::kChunk) continue;
    // Written as a subtraction from the cap so the sum cannot overflow; body never exceeds the
    // cap, so the subtraction cannot go below zero.
    if (step->bytes.size() > kOfficialDocumentMaxBytes - body.size()) {
      return failure("Official document exceeds 4 MiB: ");
    }
    // The growth is drawn before it is made, so a page the budget cannot hold is never held.
    if (!platform::append_within(body, step->bytes, kOfficialDocumentMaxBytes, held)) {
      return failure("Official document exceeds the router's memory budget: ");
    }
  }
  if (!platform::is_valid_utf8(body)) return failure("Official document is not UTF-8: ");
  return body;
}

}  // namespace pellorin::discovery
