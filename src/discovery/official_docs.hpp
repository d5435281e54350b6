// Reading one page of NVIDIA's published documentation (catalogue pages, model cards, API
// reference pages). Every page model discovery reads goes through here: one GET, bounded in time
// and size, strict UTF-8, and on failure a one-line message that ends with the page address as
// given. What a missing or broken page means is up to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/cancel_token.hpp"
#include "platform/http_client.hpp"
#include "platform/memory_budget.hpp"

namespace pellorin::discovery {

// The only header a documentation request carries of its own; it takes the place of the client's
// default user-agent. The address in parentheses says whose reader this is.
inline constexpr std::string_view kOfficialDocumentUserAgent =
    "Tarnwick/0.9.18 (+https://github.com/pellorin/pellorin)";

// A page is held whole before it is decoded: this bounds the memory one read takes.
inline constexpr std::size_t kOfficialDocumentMaxBytes = 4 * 1024 * 1024;

// Sending, the wait for the head and reading the body together.
inline constexpr std::chrono::milliseconds kOfficialDocumentTimeLimit = std::chrono::seconds(45);

// GETs `url` through `client` (a connection profile's client: its proxy, TLS and redirect
// settings apply; no credential, query or profile header is added) and returns the body as text.
// Checks run in this order, the first failure giving its message followed by `url`:
//   the request cannot be sent or no head comes   "Cannot fetch official documentation: "
//   the status is outside 200-299                  "Official documentation HTTP <status>: "
//   the body breaks off                            "Cannot read official documentation: "
//   the body passes kOfficialDocumentMaxBytes      "Official document exceeds 4 MiB: "
//   the body is not strict UTF-8                   "Official document is not UTF-8: "
// When `limit` passes first, the exchange is dropped and the result is "Official documentation
// timed out: " + `url`, whichever step was running. Reading stops as soon as the body passes the
// cap. When `cancel` fires, the exchange is dropped and the result is platform::kCancelledError:
// the caller's own stop is not a time-out. With `held`, each growth of the body's buffer is drawn
// into it before it is made, and a body the memory budget cannot hold ends the read with
// "Official document exceeds the router's memory budget: " + `url`; the caller keeps the
// reservation while it keeps the text.
std::expected<std::string, std::string> fetch_official_document(
    platform::HttpClient& client, std::string_view url, const platform::CancelToken& cancel,
    std::chrono::milliseconds limit = kOfficialDocumentTimeLimit,
    platform::MemoryReservation* held = nullptr);

}  // namespace pellorin::discovery
