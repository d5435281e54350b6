/*
 * Reads a raw query string as form data. It splits the string at each "&" and each piece at its
 * first "=", then decodes both sides as form text. A decoded part that is not UTF-8 refuses the
 * whole query. query_refusal builds the 400 plain-text refusal used here and by routes.
 */
#include "platform/query_string.hpp"

#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

std::string decode_form_text(std::string_view text) {
  std::string with_blanks(text);
  for (char& c : with_blanks) {
    if (c == '+') c = ' ';
  }
  // A "%2B" decodes to "+" after the blanks are in, so it stays a plus sign.
  return percent_decode(with_blanks);
}

}  // namespace

BodyRefusal query_refusal(std::string_view detail) {
  std::string text;
  text.reserve(kQueryRefusalPrefix.size() + detail.size());
  text += kQueryRefusalPrefix;
  text += detail;
  return BodyRefusal{400, std::move(text)};
}

std::expected<QueryPairs, BodyRefusal> read_query_pairs(const HttpRequest& request) {
  QueryPairs pairs;
  if (!request.query) return pairs;
  std::string_view rest = *request.query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // Without a further "&" the rest becomes empty and the loop ends, so "a=1&&b" yields pieces
    // "a=1", "" (skipped) and "b".
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // With no "=", substr(0, npos) takes the whole piece as the name.
    std::string name = decode_form_text(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : decode_form_text(piece.substr(eq + 1));
    // The name is checked before the value, so a bad name is reported even when the value is bad
    // too.
    for (const std::string* text : {&name, &value}) {
      if (auto error = utf8_error(*text)) {
        return std::unexpected(
            query_refusal("invalid UTF-8 in a query name or value: " + error->message()));
      }
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

}  // namespace pellorin::platform
