// Membership tests over rotation's model lists.
#include "model_rotation/candidate_lists.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellorin::model_rotation {
namespace {
namespace PELLORIN_TEST_FILE {

// Both overloads, over borrowed and owned strings, must agree on every probe: membership is exact,
// case-sensitive byte equality, so a prefix or a differently cased name is absent.
TEST(ListPredicates, ExactByteEquality) {
  const std::vector<std::string_view> borrowed = {"model-a", "Model-B"};
  const std::vector<std::string> owned = {"model-a", "Model-B"};
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string_view, bool>>{{"model-a", true},
                                                      {"Model-B", true},
                                                      {"model-b", false},
                                                      {"model", false},
                                                      {"", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(str_list_contains(borrowed, text), expected);
    EXPECT_EQ(string_list_contains(owned, text), expected);
  }
  // An empty list holds nothing, not even the empty string.
  EXPECT_FALSE(str_list_contains({}, ""));
  EXPECT_FALSE(string_list_contains({}, ""));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::model_rotation
