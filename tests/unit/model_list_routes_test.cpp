// The two model list routes' own parts: the reading of the /v1/models query and the Claude
// rewrite of a list document, including documents a built list never is.
#include "main/handlers/model_list_routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/request/gateway_alias.hpp"
#include "platform/query_string.hpp"
#include "support/fixtures.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Variant names match case-sensitively, so "Chat" is refused with the list of accepted names.
constexpr std::string_view kUnknownChat =
    "Failed to deserialize query string: unknown variant `Chat`, expected one of `all`, `chat`, "
    "`utility`, `aliases`";

// The query is percent-decoded before matching. A bare "view" counts as an empty value, and empty
// pairs ("&") are skipped. Names other than "view" are ignored, but their values must still
// decode. A second "view" is refused as a duplicate before its value is judged, so
// "view=chat&view=Chat" reports the duplicate rather than the unknown variant.
TEST(ModelsViewQuery, ViewsAndRefusals) {
  struct Case {
    std::optional<std::string> query;
    // An expected error of "" means only the refusal prefix is checked, not the full text.
    std::expected<ModelsView, std::string> view;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ModelsView::kAll},
      {"", ModelsView::kAll},
      {"foo=1", ModelsView::kAll},
      {"view=all", ModelsView::kAll},
      {"view=chat", ModelsView::kChat},
      {"view=%63hat&foo", ModelsView::kChat},
      {"foo=%FF&view=chat", std::unexpected("")},  // not UTF-8 under an ignored name
      {"view=utility", ModelsView::kUtility},
      {"&view=aliases&", ModelsView::kAliases},
      {"view=Chat", std::unexpected(std::string(kUnknownChat))},
      {"view=chat&view=all",
       std::unexpected("Failed to deserialize query string: duplicate field `view`")},
      {"view=chat&view=Chat",
       std::unexpected("Failed to deserialize query string: duplicate field `view`")},
      {"view=",
       std::unexpected("Failed to deserialize query string: unknown variant ``, expected one of "
                       "`all`, `chat`, `utility`, `aliases`")},
      {"view",
       std::unexpected("Failed to deserialize query string: unknown variant ``, expected one of "
                       "`all`, `chat`, `utility`, `aliases`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("(no query)"));
    platform::HttpRequest request;
    request.query = c.query;
    auto view = read_models_view_query(request);
    // Both sides agree on success before either is dereferenced, so *c.view and c.view.error() are
    // read only on the matching branch.
    ASSERT_EQ(view.has_value(), c.view.has_value());
    if (view) {
      EXPECT_EQ(*view, *c.view);
      continue;
    }
    // Every refusal is a 400.
    EXPECT_EQ(view.error().status, 400u);
    if (c.view.error().empty()) {
      EXPECT_TRUE(view.error().text.starts_with(platform::kQueryRefusalPrefix));
    } else {
      EXPECT_EQ(view.error().text, c.view.error());
    }
  }
}

// The rewritten id spells each byte of the upstream id as three decimal digits, so "ab" (bytes 97
// and 98) becomes "claude-nvidia-097098". The original id goes into "upstream_model", replacing
// any earlier value. A non-string or missing id is treated as "". A non-string display_name falls
// back to the id.
TEST(ClaudeModelAliases, EntriesAreRewrittenAndTheRestStays) {
  struct Case {
    std::string name;
    std::string entry;
    std::string rewritten;
  };
  const std::vector<Case> cases = {
      {"id and display name", R"j({"id":"nvidia/x","display_name":"X","owned_by":"nvidia"})j",
       R"j({"display_name":"NVIDIA · X (nvidia/x)","id":"claude-nvidia-110118105100105097047120",)j"
       R"j("owned_by":"nvidia","upstream_model":"nvidia/x"})j"},
      {"no display name", R"j({"id":"nvidia/x"})j",
       R"j({"display_name":"NVIDIA · nvidia/x (nvidia/x)",)j"
       R"j("id":"claude-nvidia-110118105100105097047120","upstream_model":"nvidia/x"})j"},
      {"display name not a string", R"j({"id":"ab","display_name":7})j",
       R"j({"display_name":"NVIDIA · ab (ab)","id":"claude-nvidia-097098","upstream_model":"ab"})j"},
      {"id not a string", R"j({"id":12,"display_name":"N"})j",
       R"j({"display_name":"NVIDIA · N ()","id":"claude-nvidia-","upstream_model":""})j"},
      {"no id", R"j({})j",
       R"j({"display_name":"NVIDIA ·  ()","id":"claude-nvidia-","upstream_model":""})j"},
      {"upstream_model replaced", R"j({"id":"é","upstream_model":"old"})j",
       R"j({"display_name":"NVIDIA · é (é)","id":"claude-nvidia-195169","upstream_model":"é"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One entry is wrapped in a list document whose other top-level members must come through
    // unchanged.
    Json document = parse_fixture(R"({"object":"list","has_more":false,"created_at":"t",)"
                                  R"("catalog":{"status":"fresh"},"data":[)" +
                                  c.entry + "]}");
    apply_claude_model_aliases(document);
    const Json rewritten = parse_fixture(c.rewritten);
    EXPECT_EQ(platform::to_compact(document["data"][0]), platform::to_compact(rewritten));
    // first_id and last_id are written even though the input document had neither.
    EXPECT_EQ(document["first_id"], rewritten["id"]);
    EXPECT_EQ(document["last_id"], rewritten["id"]);
    EXPECT_EQ(document["object"], "list");
    EXPECT_EQ(document["has_more"], false);
    EXPECT_EQ(document["created_at"], "t");
    EXPECT_EQ(platform::to_compact(document["catalog"]), R"({"status":"fresh"})");
  }
}

// The rewrite keeps the order of "data" ("a" stays at index 1), and first_id and last_id are taken
// from its ends rather than from their old values. An empty "data" sets both to null.
TEST(ClaudeModelAliases, FirstAndLastIdsFollowTheRewrittenOrder) {
  Json document =
      parse_fixture(R"({"data":[{"id":"b"},{"id":"a"},{"id":"c"}],"first_id":"b","last_id":"c"})");
  apply_claude_model_aliases(document);
  EXPECT_EQ(document["first_id"], "claude-nvidia-098");
  EXPECT_EQ(document["last_id"], "claude-nvidia-099");
  EXPECT_EQ(document["data"][1]["id"], "claude-nvidia-097");

  Json empty = parse_fixture(R"({"data":[],"first_id":"x","last_id":"y"})");
  apply_claude_model_aliases(empty);
  EXPECT_EQ(platform::to_compact(empty), R"({"data":[],"first_id":null,"last_id":null})");
}

TEST(ClaudeModelAliases, EveryIdDecodesBackByteForByte) {
  // The length-taking constructor keeps the embedded NUL, which a C-string literal would cut
  // short.
  const std::string ids[] = {"acme/chat-1", "fast", "quote\"d", std::string("nul\0ctl\x1f", 8),
                             "caf\xc3\xa9"};
  Json document = {{"data", Json::array()}};
  for (const std::string& id : ids) document["data"].push_back(Json{{"id", id}});
  apply_claude_model_aliases(document);
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    SCOPED_TRACE(i);
    const Json& entry = document["data"][i];
    EXPECT_EQ(entry["upstream_model"], ids[i]);
    EXPECT_EQ(entry["display_name"], "NVIDIA \xc2\xb7 " + ids[i] + " (" + ids[i] + ")");
    // The alias must decode back to the exact upstream id, including quotes, control bytes and
    // multi-byte UTF-8.
    EXPECT_EQ(decode_gateway_model_alias(entry["id"].get<std::string>()), ids[i]);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
