/*
 * Renders an Anthropic document block, or any other content block, as chat content parts.
 * render_block checks the document's members, builds a header from title, context and a citations
 * notice, then lets render_source read the source. Text and content sources yield parts framed
 * between "[Document]" and "[End document]" text parts. URL, base64 and file sources are not read
 * and yield a notice, which fails the request outside a tool result and becomes one text part
 * inside one. Const overloads copy texts, and rvalue overloads move them.
 */
#include "anthropic/document_blocks.hpp"

#include <array>
#include <optional>
#include <span>

#include "anthropic/content_blocks.hpp"
#include "anthropic/field_checks.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace pellorin::anthropic_documents {
namespace {

using anthropic::chat_text_part;
using anthropic::reject_unknown_fields;
using platform::Json;

using Parts = Json::array_t;
using PartsOrError = std::expected<Parts, std::string>;

// Every member a document block may have; any other member fails the block before its source is
// read.
constexpr std::array<std::string_view, 6> kDocumentFields = {
    "type", "source", "title", "context", "citations", "cache_control"};
constexpr std::array<std::string_view, 2> kCacheControlFields = {"type", "ttl"};
constexpr std::array<std::string_view, 1> kCitationsFields = {"enabled"};
// Text and base64 sources both carry their data inline with a media type.
constexpr std::array<std::string_view, 3> kInlineSourceFields = {"type", "media_type", "data"};
constexpr std::array<std::string_view, 2> kContentSourceFields = {"type", "content"};
constexpr std::array<std::string_view, 2> kUrlSourceFields = {"type", "url"};
constexpr std::array<std::string_view, 2> kFileSourceFields = {"type", "file_id"};

// Added to the header only when citations.enabled is true.
constexpr std::string_view kCitationsNotice =
    "Document citations requested. Content is preserved, but this gateway does not generate "
    "Anthropic structured document citations.\n";
// The URL and file notices end with these tails, after a line naming the reference.
constexpr std::string_view kUrlNoticeTail =
    "\nThe router did not fetch or read this document. Retrieve it with an available "
    "download/file tool and extract its actual text or page images before using it as evidence. "
    "Retrying the same document reference will not read it.";
constexpr std::string_view kBase64Notice =
    "The document is an inline application/pdf payload. The router did not extract its text or "
    "images. Use an available file/PDF extraction tool on the original document, then return the "
    "extracted text or rendered page images. Retrying the same document payload will not extract "
    "it.";
constexpr std::string_view kFileNoticeTail =
    "\nThe router cannot resolve Anthropic Files API references and did not read this file. "
    "Obtain the original file through an authorized client/file tool, extract its actual "
    "content, and provide text or images. Retrying the same file reference will not read it.";

template <typename T>
std::unexpected<std::string> fail(T&& text) {
  return std::unexpected<std::string>(std::forward<T>(text));
}

// A document either yields content parts to frame, or a notice that it was not read.
struct Rendered {
  // Only one side is used. Text and content sources fill content and leave notice empty, while the
  // other three leave content empty and set notice.
  Parts content;
  std::optional<std::string> notice;
};
using RenderedOrError = std::expected<Rendered, std::string>;

// Appends "{prefix}{value}\n" for a text member; a missing or null member adds nothing.
std::expected<void, std::string> append_header_line(const Json& block, std::string_view member,
                                                    std::string_view prefix, std::string& header) {
  // Title "Q3" with prefix "Document title: " appends "Document title: Q3\n". A number or an
  // object fails with a message naming the member.
  const Json& value = platform::member_or_null(block, member);
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return fail("document." + std::string(member) + " must be a string or null");
  }
  header.append(prefix).append(value.get_ref<const std::string&>()).push_back('\n');
  return {};
}

std::expected<void, std::string> check_cache_control(const Json& block) {
  const Json& cache_control = platform::member_or_null(block, "cache_control");
  if (cache_control.is_null()) return {};
  if (auto ok = reject_unknown_fields(cache_control, kCacheControlFields, "document cache_control");
      !ok) {
    return ok;
  }
  // type must be the string "ephemeral".
  if (!platform::is_string_equal_to(platform::find_member(cache_control, "type"), "ephemeral")) {
    return fail("document.cache_control.type must be ephemeral");
  }
  // ttl may be absent; otherwise it must be "5m" or "1h".
  if (const Json* ttl = platform::find_member(cache_control, "ttl");
      ttl != nullptr && !platform::is_string_equal_to(ttl, "5m") &&
      !platform::is_string_equal_to(ttl, "1h")) {
    return fail("document.cache_control.ttl must be 5m or 1h");
  }
  return {};
}

std::expected<void, std::string> append_citations_notice(const Json& block, std::string& header) {
  const Json& citations = platform::member_or_null(block, "citations");
  if (citations.is_null()) return {};
  if (auto ok = reject_unknown_fields(citations, kCitationsFields, "document citations"); !ok) {
    return ok;
  }
  const Json* enabled = platform::find_member(citations, "enabled");
  // A missing or false enabled adds nothing, true adds the notice, and any other value fails.
  if (enabled == nullptr || platform::is_json_false(enabled)) return {};
  if (!platform::is_json_true(enabled)) return fail("document.citations.enabled must be a boolean");
  header.append(kCitationsNotice);
  return {};
}

// The one text member a source is read for, after its members and, for a source that carries
// its data inline, its exact media type.
std::expected<std::string_view, std::string> source_text(
    const Json& source, std::span<const std::string_view> fields, std::string_view label,
    std::string_view member, std::optional<std::string_view> media_type = std::nullopt) {
  // Unknown members are refused first. Then a required media type must match exactly, such as
  // "text/plain" for text sources, and only after that is the member read.
  if (auto ok = reject_unknown_fields(source, fields, label); !ok) {
    return std::unexpected(ok.error());
  }
  if (media_type &&
      !platform::is_string_equal_to(platform::find_member(source, "media_type"), *media_type)) {
    return fail(std::string(label) + ".media_type must be " + std::string(*media_type));
  }
  // The view points into source, so it is valid only while the source value lives unchanged.
  return require_string_member(source, member, label);
}

Parts one_part(Json part) {
  Parts parts;
  parts.push_back(std::move(part));
  return parts;
}

// The text part of a string value, taken from a block handed over (Value = Json), else copied.
template <class Value>
Parts one_text_part(Value& text) {
  // For a const value, std::move gives a const rvalue, so part_text copies; for a Json, it moves
  // the string out.
  return one_part(chat_text_part(anthropic::part_text(std::move(text))));
}

template <class Source>
RenderedOrError text_source(Source& source) {
  auto data =
      source_text(source, kInlineSourceFields, "document text source", "data", "text/plain");
  if (!data) return std::unexpected(data.error());
  // source_text has proved that data is a string, so find_member is non-null here, and the text is
  // taken from the source itself rather than from the view.
  return Rendered{one_text_part(*platform::find_member(source, "data")), std::nullopt};
}

template <class Source>
RenderedOrError content_source(Source& source) {
  if (auto ok = reject_unknown_fields(source, kContentSourceFields, "document content source");
      !ok) {
    return std::unexpected(ok.error());
  }
  Source* content = platform::find_member(source, "content");
  if (content != nullptr && content->is_string()) {
    return Rendered{one_text_part(*content), std::nullopt};
  }
  if (content == nullptr || !content->is_array()) {
    return fail("document source.content must be a string or text/image block array");
  }
  Parts parts;
  parts.reserve(content->size());
  // Each element must be a text or image block. The first failing element aborts the loop and
  // discards the parts built so far.
  for (auto& element : *content) {
    if (!platform::is_object_with_type(element, "text") &&
        !platform::is_object_with_type(element, "image")) {
      return fail("document source.content accepts only text or image blocks");
    }
    // Moves elements out of a handed-over block; for a const block, the const rvalue selects the
    // copying overload.
    auto part = anthropic::content_block_to_chat_part(std::move(element));
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return Rendered{std::move(parts), std::nullopt};
}

RenderedOrError url_source(const Json& source, std::string header) {
  auto url = source_text(source, kUrlSourceFields, "document URL source", "url");
  if (!url) return std::unexpected(url.error());
  auto parsed = platform::parse_url(*url);
  // Only a parsed URL with an http or https scheme and a non-empty host passes, and the URL itself
  // is echoed into the notice.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return fail("document source.url must be an absolute HTTP(S) URL");
  }
  header.append("Document source URL: ").append(*url).append(kUrlNoticeTail);
  return Rendered{{}, std::move(header)};
}

RenderedOrError base64_source(const Json& source, std::string header) {
  auto data =
      source_text(source, kInlineSourceFields, "document base64 source", "data", "application/pdf");
  if (!data) return std::unexpected(data.error());
  // Empty data is refused before the base64 check, so it gets its own message.
  if (data->empty()) return fail("document base64 source.data must not be empty");
  if (!platform::is_valid_base64(*data)) return fail("Invalid base64 document data");
  header.append(kBase64Notice);
  return Rendered{{}, std::move(header)};
}

RenderedOrError file_source(const Json& source, std::string header) {
  auto file_id = source_text(source, kFileSourceFields, "document file source", "file_id");
  if (!file_id) return std::unexpected(file_id.error());
  // A file_id of only whitespace counts as empty, and a non-empty one is echoed unchanged.
  if (platform::trim_unicode_whitespace(*file_id).empty()) {
    return fail("document source.file_id must not be empty");
  }
  header.append("Anthropic document file reference: ").append(*file_id).append(kFileNoticeTail);
  return Rendered{{}, std::move(header)};
}

template <class Source>
RenderedOrError render_source(Source& source, std::string header) {
  // The header goes only to the three readers that write notices. Text and content sources ignore
  // it, and render_block frames their parts with it instead.
  auto type = require_string_member(source, "type", "document source");
  if (!type) return std::unexpected(type.error());
  if (*type == "text") return text_source(source);
  if (*type == "content") return content_source(source);
  if (*type == "url") return url_source(source, std::move(header));
  if (*type == "base64") return base64_source(source, std::move(header));
  if (*type == "file") return file_source(source, std::move(header));
  return fail("Unsupported Anthropic document source type: " + std::string(*type));
}

}  // namespace

std::expected<std::string_view, std::string> require_string_member(const Json& value,
                                                                   std::string_view name,
                                                                   std::string_view context) {
  // Returns a view into value's string, or a message built from context and name, such as
  // "document source.type must be a string".
  if (auto text = platform::string_member(value, name)) return *text;
  return fail(std::string(context) + "." + std::string(name) + " must be a string");
}

namespace {

// Block is const Json for a block the caller keeps, Json for one handed over, whose texts the
// parts take.
template <class Block>
PartsOrError render_block(Block& block, bool in_tool_result) {
  // A non-document block becomes one part through content_block_to_chat_part; for a const block,
  // the const rvalue makes that a copy.
  if (!platform::is_object_with_type(block, "document")) {
    auto part = anthropic::content_block_to_chat_part(std::move(block));
    if (!part) return std::unexpected(part.error());
    return one_part(std::move(*part));
  }
  if (auto ok = reject_unknown_fields(block, kDocumentFields, "document block"); !ok) {
    return std::unexpected(ok.error());
  }
  std::string header;
  // The header is built in the order title, context, then the citations notice. cache_control is
  // only validated and adds nothing.
  if (auto ok = append_header_line(block, "title", "Document title: ", header); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = append_header_line(block, "context", "Document context: ", header); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_cache_control(block); !ok) return std::unexpected(ok.error());
  if (auto ok = append_citations_notice(block, header); !ok) return std::unexpected(ok.error());

  // The header opens a notice as it opens framed content, so it goes to the source readers that
  // write notices.
  Json absent;
  // A missing source is passed on as a null value instead of being refused here.
  Block* source = platform::find_member(block, "source");
  auto rendered = render_source(source != nullptr ? *source : absent, header);
  if (!rendered) return std::unexpected(rendered.error());

  if (rendered->notice) {
    // Outside a tool result the notice itself is the error, so the whole conversion fails with it.
    if (!in_tool_result) return std::unexpected(std::move(*rendered->notice));
    // Inside a tool result the notice becomes one text part, wrapped after a "[Tool result content
    // unavailable]" line.
    return one_part(
        chat_text_part("\n[Tool result content unavailable]\n" + *rendered->notice + "\n"));
  }
  Parts parts;
  // The two extra slots hold the opening part, which carries the header, and the closing marker.
  parts.reserve(rendered->content.size() + 2);
  parts.push_back(chat_text_part("\n[Document]\n" + header));
  for (Json& part : rendered->content) parts.push_back(std::move(part));
  parts.push_back(chat_text_part("\n[End document]\n"));
  return parts;
}

}  // namespace

PartsOrError render_document_block(const Json& block, bool in_tool_result) {
  return render_block(block, in_tool_result);
}

PartsOrError render_document_block(Json&& block, bool in_tool_result) {
  return render_block(block, in_tool_result);
}

}  // namespace pellorin::anthropic_documents
