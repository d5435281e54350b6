// Model-card word tests.
#include "discovery/model_card.hpp"

#include <gtest/gtest.h>

namespace pellorin::discovery {
namespace {

TEST(MentionsImage, IgnoresAsciiCase) {
  EXPECT_TRUE(mentions_image("Supports IMAGE input"));
  EXPECT_TRUE(mentions_image("multi-Images"));
  EXPECT_FALSE(mentions_image("imag e"));
  EXPECT_FALSE(mentions_image(""));
  EXPECT_FALSE(mentions_image("video and audio"));
}

}  // namespace
}  // namespace pellorin::discovery
