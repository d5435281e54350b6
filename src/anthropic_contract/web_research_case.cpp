// The web research content case: documents inside a fetch tool's result, the same PDF as direct
// user content, and the hosted web search tool.
#include <string>
#include <string_view>
#include <utility>

#include "anthropic_contract/case_samples.hpp"
#include "anthropic_contract/cases.hpp"

namespace pellorin::anthropic_contract {
namespace {

using platform::element_or_null;
using platform::find_member;
using platform::is_string_equal_to;
using platform::Json;
using platform::member_or_null;

// Two lines, the second non-Latin, so that an escaped or replaced character shows.
constexpr std::string_view kDocumentText = "Verified text\n第二行";
// Base64 PDF bytes. The case checks that this text never appears in a converted tool notice.
constexpr std::string_view kPdfData = "JVBERi0xLjc=";

// A plain text content block, used as the neighbours around the document in the fetch result.
Json text_block(std::string_view text) { return {{"type", "text"}, {"text", text}}; }

// A readable text document. Its title and data must both survive into the converted tool message.
Json text_document_block() {
  return {{"type", "document"},
          {"title", "Fetched report"},
          {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", kDocumentText}}}};
}

// A base64 PDF document with no title. It later replaces the text document at the same index in
// the fetch result.
Json pdf_document_block() {
  return {{"type", "document"},
          {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", kPdfData}}}};
}

// A fetch tool call whose result holds a document between two text blocks, then the user's
// next instruction.
Json research_request() {
  // The document sits between "Before" and "After", so the case can see that neighbouring blocks
  // keep their order around the extracted text.
  const Json fetch_result = {
      {"type", "tool_result"},
      {"tool_use_id", "fetch1"},
      {"content", Json::array({text_block("Before"), text_document_block(), text_block("After")})}};
  // After conversion, the assistant tool call is message 0, the tool result is message 1 and "Keep
  // working" is message 2. The checks below index on that layout.
  return {
      {"model", "selected-model"},
      {"max_tokens", 256},
      {"messages",
       Json::array(
           {block_message("assistant", {{"type", "tool_use"},
                                        {"id", "fetch1"},
                                        {"name", "WebFetch"},
                                        {"input", {{"url", "https://example.com/report.pdf"}}}}),
            text_message("user", Json::array({fetch_result, text_block("Keep working")}))})}};
}

// messages/<index> of a converted request.
const Json& converted_message(const Json& converted, std::size_t index) {
  // Used with string_at, whose null result the case reports as missing text rather than failing.
  return element_or_null(member_or_null(converted, "messages"), index);
}

}  // namespace

CaseOutcome check_web_research_content_with(const AdapterOperations& operations) {
  Json request = research_request();

  // A text document inside a tool result must convert without refusal into one content string.
  auto readable = operations.messages_request_to_chat(request, kGeneration);
  if (!readable) return std::move(readable.error());
  const std::string* text = string_at(converted_message(*readable, 1), "content");
  if (text == nullptr) return "Missing extracted document text";
  // The joined text must hold both neighbours, the title and the exact two-line text, and must
  // still end with "After".
  if (!contains(*text, "Before") || !contains(*text, "Fetched report") ||
      !contains(*text, kDocumentText) || !text->ends_with("After")) {
    return "Readable document text or neighboring blocks were lost";
  }

  // The PDF stays in the request for the rest of the case.
  Json& tool_result_content = request["messages"][1]["content"][0]["content"];
  // The tool result keeps its surrounding text blocks, and only the document turns into binary
  // data.
  tool_result_content[1] = pdf_document_block();
  auto generated = operations.messages_request_to_chat(request, kGeneration);
  if (!generated) return std::move(generated.error());
  const Json& tool_message = converted_message(*generated, 1);
  const std::string* notice = string_at(tool_message, "content");
  if (notice == nullptr) return "Missing tool error text";
  // The notice must say the content is unavailable and not extracted, and it must not carry the
  // raw base64 data.
  if (!contains(*notice, "[Tool result content unavailable]") ||
      !contains(*notice, "did not extract") || contains(*notice, kPdfData)) {
    return "Binary document was dropped or presented as extracted content";
  }
  // The replacement notice must keep the tool call id, and the user's following instruction must
  // still come next at index 2.
  if (!is_string_equal_to(find_member(tool_message, "tool_call_id"), "fetch1") ||
      !is_string_equal_to(find_member(converted_message(*generated, 2), "content"),
                          "Keep working")) {
    return "Document recovery lost tool identity or subsequent user message";
  }
  // Counting mode must rebuild exactly the same message history as generation, so token counts
  // match what would be sent.
  auto counted = operations.messages_request_to_chat(request, kCounting);
  if (!counted) return std::move(counted.error());
  if (auto outcome = require(platform::json_equal(member_or_null(*counted, "messages"),
                                                  member_or_null(*generated, "messages")),
                             "Token counting differs from document generation history")) {
    return outcome;
  }

  // tool_result_content[1] now holds the PDF block, so this sends the same PDF as direct user
  // content.
  const Json direct_request = {
      {"model", "selected-model"},
      {"max_tokens", 256},
      {"messages", Json::array({text_message("user", Json::array({tool_result_content[1]}))})}};
  auto direct = operations.messages_request_to_chat(direct_request, kGeneration);
  constexpr std::string_view kDirectFailure = "Direct binary document silently changed meaning";
  // Outside a tool result there is no notice to fall back on, so a successful conversion is the
  // failure. The refusal must also say "did not extract".
  if (direct) return std::string(kDirectFailure);
  if (auto outcome = require(contains(unwrap_err_value(std::move(direct)), "did not extract"),
                             kDirectFailure)) {
    return outcome;
  }

  // The hosted search tool is added to the request that still carries the PDF result. It must be
  // refused rather than converted.
  request["tools"] =
      Json::array({{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 8}}});
  auto searched = operations.messages_request_to_chat(request, kGeneration);
  constexpr std::string_view kSearchFailure = "Server search error obscures the missing executor";
  if (searched) return std::string(kSearchFailure);
  const std::string refusal = unwrap_err_value(std::move(searched));
  // The refusal text must name the missing executor, suggest removing max_uses and mention
  // research-cli. Any missing phrase fails with kSearchFailure.
  return require(contains(refusal, "executor") && contains(refusal, "Removing max_uses") &&
                     contains(refusal, "research-cli"),
                 kSearchFailure);
}

// Runs the case against the router's real conversions.
CaseOutcome check_web_research_content() {
  return check_web_research_content_with(real_adapter_operations());
}

}  // namespace pellorin::anthropic_contract
