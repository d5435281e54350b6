// Tool images for text-only models and image-history trimming: which parts are replaced, which
// are protected, the summary counts, and the refusals.
#include "config/image_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Builds an image_url content part around the given url, the part shape that remaining_images
// counts and that the replacement and trimming code act on.
Json image(const std::string& url) {
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
}
Json text(const std::string& body) { return Json{{"type", "text"}, {"text", body}}; }
Json message(const std::string& role, Json content) {
  return Json{{"role", role}, {"content", std::move(content)}};
}
// Wraps the messages in a minimal request. The extra model member lets a test check that trimming
// leaves members outside messages alone.
Json request_of(std::vector<Json> messages) {
  return Json{{"model", "m"}, {"messages", Json(std::move(messages))}};
}
// A model description with only provider_limits.images_per_request and no vision member. The
// NotManaged cases show that a missing vision member does not stop trimming, while vision false
// does.
Json model_with_limit(std::uint64_t limit) {
  return Json{{"provider_limits", Json{{"images_per_request", limit}}}};
}

// The image urls still present, in order: what the model will actually see.
std::vector<std::string> remaining_images(const Json& request) {
  std::vector<std::string> urls;
  for (const Json& m : request["messages"]) {
    // String content has no parts, so it can hold no image and is skipped.
    if (!m["content"].is_array()) continue;
    for (const Json& part : m["content"]) {
      // A part with no type member compares as the empty string, so it is skipped rather than
      // counted.
      if (part.value("type", "") == "image_url")
        urls.push_back(part["image_url"]["url"].get<std::string>());
    }
  }
  return urls;
}

// Counts the parts that equal, member for member, a text part carrying kImageHistoryNotice. After
// trimming, this is one per omitted image, because each image is replaced in place by exactly such
// a part.
std::size_t history_notices(const Json& request) {
  std::size_t count = 0;
  for (const Json& m : request["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const Json& part : m["content"]) {
      // Whole-part equality, so a notice that sits inside longer text or has extra members would
      // not be counted.
      if (platform::json_equal(part, text(std::string(kImageHistoryNotice)))) ++count;
    }
  }
  return count;
}

// Pins the length and both ends of each notice, so any change to their wording fails here. The
// tool notice starts and ends with a newline because it gets spliced into joined text. The history
// notice stands as its own text part and has no newline at all.
TEST(ImageNotices, ExactTexts) {
  EXPECT_EQ(kToolImageNotice.size(), 329u);
  EXPECT_TRUE(kToolImageNotice.starts_with("\n[Router: tool image unavailable"));
  EXPECT_TRUE(kToolImageNotice.ends_with("expecting to see it.]\n"));
  EXPECT_EQ(kImageHistoryNotice.size(), 297u);
  EXPECT_TRUE(kImageHistoryNotice.starts_with("[Router image history: an older image"));
  EXPECT_TRUE(kImageHistoryNotice.ends_with("fresh visual evidence is required.]"));
  EXPECT_EQ(kImageHistoryNotice.find('\n'), std::string_view::npos);
}

TEST(ReplaceToolImages, TextOnlyModelGetsTheCaptionRewrite) {
  Json request = request_of({
      message("user", Json::array({text("take a screenshot"), image("u1")})),
      message("tool", Json::array({text("Screenshot of the page:"), image("t1")})),
      message("tool", Json::array({image("t2"), Json{{"type", "input_audio"}}})),
      message("tool", Json::array({text("plain"), Json{{"type", "text"}, {"text", 5}}})),
      message("tool", Json::array({text("a"), image("t3"), text("b"), image("t4")})),
      message("tool", "already text"),
  });
  // Only boolean vision false selects the text-only rewrite; OnlyWhenVisionIsFalse covers the
  // other values.
  replace_tool_images_for_text_model(request, parse_fixture(R"({"vision": false})"));

  const Json& messages = request["messages"];
  // User images are left for the limit check to refuse.
  EXPECT_EQ(messages[0]["content"][1], image("u1"));
  // Text followed by one image, with no other part type, is joined into a single string: the text,
  // then the notice. The only separator is the notice's own leading newline.
  EXPECT_EQ(messages[1]["content"], "Screenshot of the page:" + std::string(kToolImageNotice));
  // Another part type keeps the array; the image becomes a notice part in place.
  EXPECT_EQ(messages[2]["content"],
            Json::array({text(std::string(kToolImageNotice)), Json{{"type", "input_audio"}}}));
  // Nothing replaced: an all-text array is not joined.
  EXPECT_EQ(messages[3]["content"],
            Json::array({text("plain"), Json{{"type", "text"}, {"text", 5}}}));
  // The order is kept when joining: "a", notice, "b", notice, each image becoming one notice.
  EXPECT_EQ(messages[4]["content"],
            "a" + std::string(kToolImageNotice) + "b" + std::string(kToolImageNotice));
  // Content that is already a string has no image parts and is left as it is.
  EXPECT_EQ(messages[5]["content"], "already text");
}

TEST(ReplaceToolImages, OnlyWhenVisionIsFalse) {
  const Json original = request_of({message("tool", Json::array({text("shot"), image("t1")}))});
  // A missing vision member, true, the string "false", null and a null model all leave the request
  // exactly equal to the original.
  for (const char* model :
       {"{}", R"({"vision": true})", R"({"vision": "false"})", R"({"vision": null})", "null"}) {
    SCOPED_TRACE(model);
    // A fresh copy per case, so one case's change cannot hide another's.
    Json request = original;
    replace_tool_images_for_text_model(request, parse_fixture(model));
    EXPECT_EQ(request, original);
  }
}

// Eight images across five messages, two in the latest user turn.
Json eight_images() {
  // Counts as laid out: i1 and i2 in the first user message, i3 assistant, i4 and i5 tool, none in
  // the plain assistant message, and i6 to i8 in the latest user message.
  return request_of({
      message("user", Json::array({text("first"), image("i1"), image("i2")})),
      message("assistant", Json::array({image("i3")})),
      message("tool", Json::array({image("i4"), text("tool text"), image("i5")})),
      message("assistant", "plain text"),
      message("user", Json::array({image("i6"), text("now"), image("i7"), image("i8")})),
  });
}

TEST(TrimImageHistory, KeepsTheNewestImagesUpToTheLimit) {
  Json request = eight_images();
  // Eight images with limit 4 means four must go; the latest turn holds only three, so the limit
  // can be met without touching protected images.
  const auto result = trim_image_history(request, model_with_limit(4), true);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->original_images, 8u);
  EXPECT_EQ((*result)->retained_images, 4u);
  EXPECT_EQ((*result)->omitted_images, 4u);
  // Three, not four: only the images of the last user message count here (i6, i7, i8), since
  // nothing follows it.
  EXPECT_EQ((*result)->latest_turn_images, 3u);
  EXPECT_EQ((*result)->limit, 4u);
  // The oldest go first: i1 to i4 are replaced, and i5, the newest image before the latest turn,
  // fills the fourth slot.
  EXPECT_EQ(remaining_images(request), (std::vector<std::string>{"i5", "i6", "i7", "i8"}));
  EXPECT_EQ(history_notices(request), 4u);
  // Replaced in place: other parts keep their positions.
  EXPECT_EQ(request["messages"][2]["content"][1], text("tool text"));
  EXPECT_EQ(request["messages"][2]["content"][2], image("i5"));
  // The top-level request members are not touched.
  EXPECT_EQ(request["model"], "m");
}

TEST(TrimImageHistory, SixOldAndTwoLatestGiveTheDocumentedSummary) {
  Json request = request_of({
      message("user", Json::array({image("a"), image("b"), image("c")})),
      message("assistant", "ok"),
      message("user", Json::array({image("d"), image("e"), image("f")})),
      message("assistant", "ok"),
      message("user", Json::array({text("and these"), image("g"), image("h")})),
  });
  // Eight images, limit 4, with g and h in the latest user turn: a to d are omitted, and e and f
  // stay as the newest older images.
  const auto result = trim_image_history(request, model_with_limit(4), true);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const ImageHistorySummary& s = **result;
  EXPECT_EQ((std::vector<std::uint64_t>{s.original_images, s.retained_images, s.omitted_images,
                                        s.latest_turn_images, s.limit}),
            (std::vector<std::uint64_t>{8, 4, 4, 2, 4}));
  EXPECT_EQ(remaining_images(request), (std::vector<std::string>{"e", "f", "g", "h"}));
}

TEST(TrimImageHistory, ProtectsTheNewestImageBearingToolBatch) {
  // After the latest user turn: a tool image, an assistant call, then tools [image, images,
  // no image], an assistant reply with an image, and a final tool message without images. The
  // batch is the three neighbouring tool messages; the tool image before the user turn, the
  // earlier tool image after it and the later assistant image are not protected.
  Json request = request_of({
      message("tool", Json::array({image("old-tool")})),
      message("assistant", Json::array({image("old-assistant")})),
      message("user", Json::array({image("u")})),
      message("tool", Json::array({image("early-tool")})),
      message("assistant", "calling"),
      message("tool", Json::array({image("b1")})),
      message("tool", Json::array({image("b2"), image("b3")})),
      message("tool", "no image"),
      message("assistant", Json::array({text("here"), image("late-assistant")})),
      message("tool", "final, no image"),
  });
  // Eight images: old-tool, old-assistant, u, early-tool, b1, b2, b3 and late-assistant. The
  // protected set is u plus b1 to b3, exactly the limit of 4.
  const auto result = trim_image_history(request, model_with_limit(4), true);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->original_images, 8u);
  EXPECT_EQ((*result)->omitted_images, 4u);
  // Six: the user message and every message after it (u, early-tool, b1, b2, b3, late-assistant),
  // whether protected or not.
  EXPECT_EQ((*result)->latest_turn_images, 6u);
  // Unprotected images go oldest first, wherever they stand; the batch is skipped over.
  EXPECT_EQ(remaining_images(request), (std::vector<std::string>{"u", "b1", "b2", "b3"}));
}

TEST(TrimImageHistory, BatchTakesInNeighbouringToolMessages) {
  // Tool results [image, no image] directly after the user turn: one batch, both protected.
  Json request = request_of({
      message("user", Json::array({image("old1"), image("old2")})),
      message("user", Json::array({image("u")})),
      message("tool", Json::array({image("t1")})),
      message("tool", Json::array({image("t2")})),
      message("tool", "text only"),
  });
  // Five images, limit 3. u, t1 and t2 are protected and exactly fill the limit, so old1 and old2
  // are replaced.
  const auto result = trim_image_history(request, model_with_limit(3), true);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(remaining_images(request), (std::vector<std::string>{"u", "t1", "t2"}));
}

TEST(TrimImageHistory, NotManaged) {
  struct Case {
    const char* name;
    Json model;
    bool manage;
    Json request;
  };
  const Json few = request_of({message("user", Json::array({image("a"), image("b")}))});
  // Each case must report success with no summary and leave the request as it was. Limit 0 counts
  // like no limit at all. A limit written as 1.0 does not count as an unsigned integer. Exactly
  // two images under a limit of two needs no trimming.
  const Case cases[] = {
      {"management off", model_with_limit(1), false, eight_images()},
      {"limit 0", model_with_limit(0), true, eight_images()},
      {"text-only model",
       parse_fixture(R"({"vision": false, "provider_limits": {"images_per_request": 1}})"), true,
       eight_images()},
      {"no limit", parse_fixture(R"({"vision": true})"), true, eight_images()},
      {"limit not an unsigned integer",
       parse_fixture(R"({"provider_limits": {"images_per_request": 1.0}})"), true, eight_images()},
      {"provider_limits not an object", parse_fixture(R"({"provider_limits": [1]})"), true,
       eight_images()},
      {"total equal to the limit", model_with_limit(2), true, few},
      {"empty messages", model_with_limit(1), true, request_of({})},
      {"messages not an array", model_with_limit(1), true,
       parse_fixture(R"({"messages": {"role": "user"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = c.request;
    const auto result = trim_image_history(request, c.model, c.manage);
    ASSERT_TRUE(result.has_value()) << result.error();
    // An empty optional inside a success means nothing was trimmed.
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(request, c.request);
  }
}

TEST(TrimImageHistory, RefusalsLeaveTheRequestUnchanged) {
  struct Case {
    const char* name;
    Json request;
    std::uint64_t limit;
    const char* error;
  };
  // The first case has four images in all. u, t1 and t2 are protected, 3 more than the limit 2, so
  // trimming refuses and names both counts. The second case has three images and no user message,
  // so there is no latest turn to protect, and it refuses with the total.
  const Case cases[] = {
      {"protected images above the limit",
       request_of({
           message("user", Json::array({image("old")})),
           message("user", Json::array({image("u")})),
           message("assistant", "calling"),
           message("tool", Json::array({image("t1"), image("t2")})),
       }),
       2,
       "Latest user attachments and the newest image-bearing tool-result batch contain 3 "
       "protected images, exceeding this model's 2-image request limit (4 across history). No "
       "images were removed. Split the attachment set or newest tool batch across separate "
       "requests."},
      {"no user message",
       request_of({
           message("system", Json::array({image("s")})),
           message("assistant", Json::array({image("a")})),
           message("tool", Json::array({image("t")})),
       }),
       2,
       "Image count 3 exceeds model limit 2; no latest user turn could be identified for safe "
       "image-history management. Split images across requests."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = c.request;
    const auto result = trim_image_history(request, model_with_limit(c.limit), true);
    // Refusals are errors, unlike the unmanaged cases, which succeed empty.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // A refusal must not leave a partly trimmed request behind.
    EXPECT_EQ(request, c.request);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
