// The model name the scheduler reads from a request.
#include "scheduler/request_model.hpp"

#include <gtest/gtest.h>

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(RequestModelName, OnlyAStringModelCounts) {
  EXPECT_EQ(request_model_name(platform::parse_json(R"({"model": "m-1"})").value()), "m-1");
  for (const char* other : {R"({"model": 1})", R"({"model": null})", "{}", R"(["model"])"}) {
    EXPECT_EQ(request_model_name(platform::parse_json(other).value()), std::nullopt) << other;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
