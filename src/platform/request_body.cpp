#include "platform/request_body.hpp"

#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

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

}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!is_header_value(value)) return false;
  const std::string media_type = ascii_lowercase(trim_blanks(value.substr(0, value.find(';'))));
  constexpr std::string_view kApplication = "application/";
  if (!media_type.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(media_type).substr(kApplication.size());
  return subtype == "json" || subtype.ends_with("+json");
}

std::expected<void, BodyRefusal> read_request_body(HttpRequest& request, BodyReader* reader,
                                                   std::size_t limit) {
  if (!reader) {
    if (request.body.size() > limit) return std::unexpected(refusal(413, kBodyTooLargeRefusal, ""));
    return {};
  }
  auto body = reader->read(limit);
  if (!body) {
    if (body.error().failure == BodyReader::Failure::kTooLarge) {
      return std::unexpected(refusal(413, kBodyTooLargeRefusal, ""));
    }
    return std::unexpected(refusal(400, kBodyReadRefusalPrefix, body.error().cause));
  }
  request.body = std::move(*body);
  return {};
}

std::expected<Json, BodyRefusal> extract_json_body(HttpRequest& request, BodyReader* reader,
                                                   std::size_t limit) {
  auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(refusal(415, kJsonContentTypeRefusal, ""));
  }
  if (auto read = read_request_body(request, reader, limit); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto parsed = parse_json(request.body);
  if (!parsed) return std::unexpected(refusal(400, kJsonParseRefusalPrefix, parsed.error().text()));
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
