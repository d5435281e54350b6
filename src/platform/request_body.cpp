/*
 * Turns a request's body into its raw bytes or one parsed JSON value, or else a BodyRefusal with a
 * status and text. read_request_body reads through a BodyReader, or checks a body already present,
 * and then grows the reservation to the body's size. extract_json_body checks the content type,
 * reads, then parses against the same reservation. Failures map to 415 for the content type, 413
 * for size, 503 marked over_budget for the memory budget, and 400 otherwise. refusal_reply renders
 * any refusal as plain text.
 */
#include "platform/request_body.hpp"

#include <charconv>

#include "platform/json_member_text.hpp"
#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

// Only spaces and tabs are trimmed.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

BodyRefusal refusal(unsigned status, std::string_view prefix, std::string_view detail) {
  std::string text;
  text.reserve(prefix.size() + detail.size());
  text += prefix;
  text += detail;
  return BodyRefusal{status, std::move(text)};
}

// The flag lets a route replace this text with its own answer.
BodyRefusal over_budget() { return BodyRefusal{503, std::string(kMemoryBudgetRefusal), true}; }

}  // namespace

std::optional<std::size_t> declared_body_length(const Headers& headers) {
  const auto value = headers.get("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::size_t length = 0;
  // from_chars takes no sign or blanks and reports overflow as an error, so "+5", "5 " and a
  // number past SIZE_MAX all count as undeclared.
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

bool is_json_content_type(std::string_view value) {
  if (!is_header_value(value)) return false;
  // Without ";" the whole value is used, so "Application/Problem+JSON ; charset=utf-8" becomes
  // "application/problem+json", whose subtype ends "+json".
  const std::string media_type = ascii_lowercase(trim_blanks(value.substr(0, value.find(';'))));
  constexpr std::string_view kApplication = "application/";
  if (!media_type.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(media_type).substr(kApplication.size());
  return subtype == "json" || subtype.ends_with("+json");
}

std::expected<std::string, BodyReader::Error> BodyReader::read_held(std::size_t limit,
                                                                    MemoryReservation& held) {
  auto body = read(limit);
  // The reservation grows only once the whole body has arrived, to its size rather than by it. On
  // refusal the body read is dropped.
  if (body && !held.grow_to(body->size())) return std::unexpected(Error{Failure::kOverBudget, {}});
  return body;
}

std::expected<void, BodyRefusal> read_request_body(HttpRequest& request, BodyReader* reader,
                                                   std::size_t limit, MemoryReservation& held) {
  if (!reader) {
    // Size is checked before the budget, so an oversized body gets 413 rather than 503.
    if (request.body.size() > limit) return std::unexpected(refusal(413, kBodyTooLargeRefusal, ""));
    if (!held.grow_to(request.body.size())) return std::unexpected(over_budget());
    return {};
  }
  auto body = reader->read_held(limit, held);
  if (!body) {
    switch (body.error().failure) {
      case BodyReader::Failure::kTooLarge:
        return std::unexpected(refusal(413, kBodyTooLargeRefusal, ""));
      case BodyReader::Failure::kOverBudget:
        return std::unexpected(over_budget());
      case BodyReader::Failure::kBroken:
        // kBroken leaves the switch and falls through to the 400 that carries the reader's cause.
        break;
    }
    return std::unexpected(refusal(400, kBodyReadRefusalPrefix, body.error().cause));
  }
  request.body = std::move(*body);
  return {};
}

std::expected<Json, BodyRefusal> extract_json_body(HttpRequest& request, BodyReader* reader,
                                                   std::size_t limit, MemoryReservation& held,
                                                   std::string_view taken_member) {
  auto content_type = request.headers.get("content-type");
  // A missing content-type is refused like a wrong one, before any byte of the body is read.
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(refusal(415, kJsonContentTypeRefusal, ""));
  }
  if (auto read = read_request_body(request, reader, limit, held); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const ParseOptions options{.reservation = &held};
  auto parsed = taken_member.empty()
                    ? parse_json(request.body, options)
                    : parse_json_taking_member(request.body, taken_member, options);
  if (!parsed) {
    // A parse stopped by the budget becomes the 503 refusal, not a 400 parse error.
    if (parsed.error().over_budget) return std::unexpected(over_budget());
    return std::unexpected(refusal(400, kJsonParseRefusalPrefix, parsed.error().text()));
  }
  return std::move(*parsed);
}

HttpReply refusal_reply(BodyRefusal refusal) {
  HttpReply reply;
  reply.status = refusal.status;
  reply.headers.add("content-type", "text/plain; charset=utf-8");
  reply.body = std::move(refusal.text);
  return reply;
}

}  // namespace pellorin::platform
