/*
 * Checks that each admission mode turns into its lowercase JSON string.
 */
#include "pacing/admission_mode.hpp"

#include <gtest/gtest.h>

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(AdmissionModeJson, NamesEveryMode) {
  // Compact JSON of a string keeps the quotes, so the expected texts include them.
  EXPECT_EQ(platform::to_compact(admission_mode_json(AdmissionMode::kPaced)), R"("paced")");
  EXPECT_EQ(platform::to_compact(admission_mode_json(AdmissionMode::kResponsive)),
            R"("responsive")");
  EXPECT_EQ(platform::to_compact(admission_mode_json(AdmissionMode::kAdaptive)), R"("adaptive")");
  EXPECT_EQ(platform::to_compact(admission_mode_json(AdmissionMode::kUnlimited)), R"("unlimited")");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
