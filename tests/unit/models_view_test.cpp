/*
 * Checks that parse_models_view maps the four exact names to their ModelsView values and refuses
 * everything else. Other casing, a singular form, an empty string and a leading space are all
 * refused, with an error that quotes the refused text and lists the four accepted names.
 */
#include "main/handlers/models_view.hpp"

#include <gtest/gtest.h>

namespace pellorin::main {
namespace {

TEST(ParseModelsView, AcceptsExactNamesOnly) {
  EXPECT_EQ(parse_models_view("all"), ModelsView::kAll);
  EXPECT_EQ(parse_models_view("chat"), ModelsView::kChat);
  EXPECT_EQ(parse_models_view("utility"), ModelsView::kUtility);
  EXPECT_EQ(parse_models_view("aliases"), ModelsView::kAliases);
  for (const char* refused : {"All", "alias", "", " all"}) {
    SCOPED_TRACE(refused);
    auto view = parse_models_view(refused);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), std::string("unknown variant `") + refused +
                                "`, expected one of `all`, `chat`, `utility`, `aliases`");
  }
}

}  // namespace
}  // namespace pellorin::main
