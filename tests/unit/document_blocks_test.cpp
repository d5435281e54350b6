// Anthropic document blocks as framed chat text, or as a notice that the router did not read
// them.
#include "anthropic/document_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::anthropic_documents {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::parse_fixture;
using platform::Json;

// These constants are the exact texts given for sources the router does not read: a URL, an inline
// PDF payload and a file reference.
const std::string kUrlNotice =
    "Document source URL: https://example.com/a.pdf\nThe router did not fetch or read this "
    "document. Retrieve it with an available download/file tool and extract its actual text or "
    "page images before using it as evidence. Retrying the same document reference will not "
    "read it.";
const std::string kBase64Notice =
    "The document is an inline application/pdf payload. The router did not extract its text or "
    "images. Use an available file/PDF extraction tool on the original document, then return "
    "the extracted text or rendered page images. Retrying the same document payload will not "
    "extract it.";
// The file id is quoted exactly as the fixture gave it, " f1 " with its spaces, so "reference:" is
// followed by two spaces; an id made only of whitespace is refused instead.
const std::string kFileNotice =
    "Anthropic document file reference:  f1 \nThe router cannot resolve Anthropic Files API "
    "references and did not read this file. Obtain the original file through an authorized "
    "client/file tool, extract its actual content, and provide text or images. Retrying the "
    "same file reference will not read it.";
// The citations notice is added to the header when citations.enabled is true and ends in a
// newline, so the next header line or notice follows directly.
const std::string kCitationsNotice =
    "Document citations requested. Content is preserved, but this gateway does not generate "
    "Anthropic structured document citations.\n";

// The texts of the rendered parts (an image part as "<image url>"), or the refusal.
std::vector<std::string> rendered(const Json& block, bool in_tool_result) {
  // A refusal becomes a single "error: " string, so success and failure compare as the same vector
  // type in every test.
  auto parts = render_document_block(block, in_tool_result);
  if (!parts) return {"error: " + parts.error()};
  std::vector<std::string> texts;
  for (const Json& part : *parts) {
    // A part counts as plain text only when it has exactly the two members type and text. Any
    // other part, such as an image_url part, is printed whole as compact JSON in angle brackets,
    // so the expected image parts spell out the full object.
    if (platform::is_object_with_type(part, "text") && part.size() == 2) {
      texts.push_back(part["text"].get<std::string>());
    } else {
      texts.push_back("<" + platform::to_compact(part) + ">");
    }
  }
  return texts;
}

using Texts = std::vector<std::string>;

// Readable sources are text with media_type text/plain, or content given as a string or an array
// of text and image blocks. Each is framed by a "[Document]" header part and an "[End document]"
// part. Title and context lines appear only when the value is a string, and an empty title still
// prints "Document title: ". Null values, disabled or empty citations, and valid cache_control add
// nothing.
TEST(RenderDocumentBlock, FramesReadableDocuments) {
  struct Case {
    const char* block;
    Texts parts;
  };
  // Empty text data still yields an empty middle part, while an empty content array yields no
  // middle part, leaving only the two framing parts.
  const std::vector<Case> cases = {
      {R"({"type":"document","title":"Spec","source":{"type":"text","media_type":"text/plain",
           "data":"hello"}})",
       {"\n[Document]\nDocument title: Spec\n", "hello", "\n[End document]\n"}},
      {R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":""}})",
       {"\n[Document]\n", "", "\n[End document]\n"}},
      {R"({"type":"document","title":"","context":"ctx","citations":{"enabled":true},
           "cache_control":{"type":"ephemeral","ttl":"1h"},
           "source":{"type":"content","content":"body"}})",
       {"\n[Document]\nDocument title: \nDocument context: ctx\n" + kCitationsNotice, "body",
        "\n[End document]\n"}},
      {R"({"type":"document","title":null,"context":null,"citations":{"enabled":false},
           "cache_control":null,"source":{"type":"content","content":[]}})",
       {"\n[Document]\n", "\n[End document]\n"}},
      {R"({"type":"document","citations":{},"cache_control":{"type":"ephemeral","ttl":"5m"},
           "source":{"type":"content","content":[{"type":"text","text":"a"},
           {"type":"image","source":{"type":"url","url":"https://x/p.png"}}]}})",
       {"\n[Document]\n", "a", R"(<{"image_url":{"url":"https://x/p.png"},"type":"image_url"}>)",
        "\n[End document]\n"}},
      {R"({"type":"document","citations":null,"source":{"type":"text","media_type":"text/plain",
           "data":"第二行"}})",
       {"\n[Document]\n", "第二行", "\n[End document]\n"}},
      // Not a document: converted as the plain block it is.
      {R"({"type":"text","text":"plain"})", {"plain"}},
      {R"({"type":"image","source":{"type":"url","url":"http://x/i.png"}})",
       {R"(<{"image_url":{"url":"http://x/i.png"},"type":"image_url"}>)"}},
      {R"({"type":"tool_use"})", {"error: Unsupported Anthropic content block: tool_use"}},
  };
  // Every case must render identically with in_tool_result false and true, so the flag affects
  // only the unread sources tested next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const Json block = parse_fixture(c.block);
    EXPECT_EQ(rendered(block, false), c.parts);
    EXPECT_EQ(rendered(block, true), c.parts);
  }
}

// Unread sources (url, base64, file) are refused in a normal message, but inside a tool result the
// same notice becomes a text wrapped in a "[Tool result content unavailable]" header and a
// trailing newline. With a title and enabled citations, the title line and citations notice come
// before the URL notice, without the "[Document]" framing.
TEST(RenderDocumentBlock, NoticesRefuseMessagesAndStandInsideToolResults) {
  struct Case {
    const char* block;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {R"({"type":"document","source":{"type":"url","url":"https://example.com/a.pdf"}})",
       kUrlNotice},
      {R"({"type":"document","title":"T","citations":{"enabled":true},
           "source":{"type":"url","url":"https://example.com/a.pdf"}})",
       "Document title: T\n" + kCitationsNotice + kUrlNotice},
      {R"({"type":"document","source":{"type":"base64","media_type":"application/pdf",
           "data":"AAEC"}})",
       kBase64Notice},
      {R"({"type":"document","source":{"type":"file","file_id":" f1 "}})", kFileNotice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const Json block = parse_fixture(c.block);
    // The refusal text is the notice itself, with nothing added before it.
    EXPECT_EQ(rendered(block, false), Texts{"error: " + c.notice});
    EXPECT_EQ(rendered(block, true),
              Texts{"\n[Tool result content unavailable]\n" + c.notice + "\n"});
  }
}

// Malformed blocks fail with the same message whichever flag is given, so bad input is never
// turned into a tool-result notice. After the loop, an uppercase scheme with a host is accepted:
// the notice line is found right after the tool-result header, at an offset equal to that header's
// length.
TEST(RenderDocumentBlock, RefusesTheSameWayWithEitherFlag) {
  struct Case {
    const char* block;
    const char* error;
  };
  // The first case has both an unknown pages field and a non-string title, and the error names
  // pages, so unknown fields are reported first. Other rules shown here: media_type must be
  // exactly text/plain with no parameters, and ttl may not be null though title may. A string
  // element in a content array is refused, and a file_id of an ideographic space and a tab counts
  // as empty.
  const std::vector<Case> cases = {
      {R"({"type":"document","pages":[1],"title":7})",
       "Unsupported Anthropic document block field: pages"},
      {R"({"type":"document","title":7})", "document.title must be a string or null"},
      {R"({"type":"document","context":[]})", "document.context must be a string or null"},
      {R"({"type":"document","cache_control":{}})",
       "document.cache_control.type must be ephemeral"},
      {R"({"type":"document","cache_control":{"type":"ephemeral","ttl":"10m"}})",
       "document.cache_control.ttl must be 5m or 1h"},
      {R"({"type":"document","cache_control":{"type":"ephemeral","ttl":null}})",
       "document.cache_control.ttl must be 5m or 1h"},
      {R"({"type":"document","cache_control":{"type":"ephemeral","scope":"x"}})",
       "Unsupported Anthropic document cache_control field: scope"},
      {R"({"type":"document","cache_control":"ephemeral"})",
       "document cache_control must be an object"},
      {R"({"type":"document","citations":true})", "document citations must be an object"},
      {R"({"type":"document","citations":{"enabled":"yes"}})",
       "document.citations.enabled must be a boolean"},
      {R"({"type":"document","citations":{"enabled":null}})",
       "document.citations.enabled must be a boolean"},
      {R"({"type":"document","citations":{"style":"x"}})",
       "Unsupported Anthropic document citations field: style"},
      {R"({"type":"document"})", "document source.type must be a string"},
      {R"({"type":"document","source":{"type":5}})", "document source.type must be a string"},
      {R"({"type":"document","source":{"type":"image"}})",
       "Unsupported Anthropic document source type: image"},
      {R"({"type":"document","source":{"type":"text","media_type":"text/plain; charset=utf-8",
           "data":"x"}})",
       "document text source.media_type must be text/plain"},
      {R"({"type":"document","source":{"type":"text","data":"x"}})",
       "document text source.media_type must be text/plain"},
      {R"({"type":"document","source":{"type":"text","media_type":"text/plain"}})",
       "document text source.data must be a string"},
      {R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"x",
           "url":"u"}})",
       "Unsupported Anthropic document text source field: url"},
      {R"({"type":"document","source":{"type":"content","content":[{"type":"document"}]}})",
       "document source.content accepts only text or image blocks"},
      {R"({"type":"document","source":{"type":"content","content":["text"]}})",
       "document source.content accepts only text or image blocks"},
      {R"({"type":"document","source":{"type":"content","content":{}}})",
       "document source.content must be a string or text/image block array"},
      {R"({"type":"document","source":{"type":"content"}})",
       "document source.content must be a string or text/image block array"},
      {R"({"type":"document","source":{"type":"content","content":[{"type":"image",
           "source":{"type":"url","url":"ftp://x"}}]}})",
       "Image URL must use http or https"},
      {R"({"type":"document","source":{"type":"url","url":"ftp://example.com/a.pdf"}})",
       "document source.url must be an absolute HTTP(S) URL"},
      {R"({"type":"document","source":{"type":"url","url":"/a.pdf"}})",
       "document source.url must be an absolute HTTP(S) URL"},
      {R"({"type":"document","source":{"type":"url","url":"https://"}})",
       "document source.url must be an absolute HTTP(S) URL"},
      {R"({"type":"document","source":{"type":"url"}})",
       "document URL source.url must be a string"},
      {R"({"type":"document","source":{"type":"base64","media_type":"application/pdf",
           "data":""}})",
       "document base64 source.data must not be empty"},
      {R"({"type":"document","source":{"type":"base64","media_type":"application/pdf",
           "data":"%%%%"}})",
       "Invalid base64 document data"},
      {R"({"type":"document","source":{"type":"base64","media_type":"text/plain","data":"AA=="}})",
       "document base64 source.media_type must be application/pdf"},
      {R"({"type":"document","source":{"type":"base64","media_type":"application/pdf"}})",
       "document base64 source.data must be a string"},
      {R"({"type":"document","source":{"type":"file","file_id":"   "}})",
       "document source.file_id must not be empty"},
      {R"({"type":"document","source":{"type":"file","file_id":"\u3000\t"}})",
       "document source.file_id must not be empty"},
      {R"({"type":"document","source":{"type":"file"}})",
       "document file source.file_id must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const Json block = parse_fixture(c.block);
    EXPECT_EQ(rendered(block, false), Texts{std::string("error: ") + c.error});
    EXPECT_EQ(rendered(block, true), Texts{std::string("error: ") + c.error});
  }
  // Any URL with an http(s) scheme and a host passes, whatever the letter case of the scheme.
  EXPECT_EQ(rendered(parse_fixture(R"({"type":"document","source":{"type":"url",
                "url":"HTTP://Example.com"}})"),
                     true)
                .front()
                .find("Document source URL: HTTP://Example.com\n"),
            std::string("\n[Tool result content unavailable]\n").size());
}

// On success the member's string is returned. For a missing member, a non-string member, or a
// value that is not an object (null, an array), the error joins context and member: "document
// source" and "type" give "document source.type must be a string".
TEST(RequireStringMember, NamesContextAndMember) {
  EXPECT_EQ(require_string_member(parse_fixture(R"({"type":"x"})"), "type", "document source"),
            "x");
  for (const char* value : {R"({})", R"({"type":1})", "null", R"(["type"])"}) {
    EXPECT_EQ(require_string_member(parse_fixture(value), "type", "document source").error(),
              "document source.type must be a string")
        << value;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic_documents
