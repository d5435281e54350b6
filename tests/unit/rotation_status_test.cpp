// The rotation status block: the configured settings beside the recorded health, exactly as the
// status report and the model list read it.
#include "model_rotation/rotation_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "model_rotation/health_transitions.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::model_rotation {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// The block's fixed tail after "models", with the persistence error given as JSON text.
std::string block_tail(const std::string& persistence_error) {
  // The fixed observation text and the persistence_error value follow "models", because keys
  // appear in sorted order.
  return R"(,"observation":"Real inference traffic only; responding means HTTP accepted, )"
         R"(available means a complete response. Expired backoff permits retry on future )"
         R"(traffic.","persistence_error":)" +
         persistence_error + "}";
}

// `enabled` is true only for the JSON boolean true (the string "true" gives false). `candidates`
// is null when absent and copied as given otherwise. A routing value that is not an object, or one
// with no rotation block, reads as disabled.
TEST(ReportStatus, FreshStoreAndTheConfiguredSettings) {
  testing::TempDir dir;
  auto store = load_model_recovery_store(dir.str());
  ASSERT_TRUE(store) << store.error();
  struct Case {
    const char* registry;
    const char* settings;  // "candidates" and "enabled" as they must read
  };
  const Case cases[] = {
      {R"({"models":{}})", R"("candidates":null,"enabled":false)"},
      {R"({"routing":{}})", R"("candidates":null,"enabled":false)"},
      {R"({"routing":"off"})", R"("candidates":null,"enabled":false)"},
      {R"({"routing":{"model_rotation":{}}})", R"("candidates":null,"enabled":false)"},
      {R"({"routing":{"model_rotation":{"candidates":["b","a"],"cooldown_seconds":5}}})",
       R"("candidates":["b","a"],"enabled":false)"},
      {R"({"routing":{"model_rotation":{"enabled":false,"candidates":[]}}})",
       R"("candidates":[],"enabled":false)"},
      {R"({"routing":{"model_rotation":{"enabled":true}}})", R"("candidates":null,"enabled":true)"},
      {R"({"routing":{"model_rotation":{"enabled":"true","candidates":["x"]}}})",
       R"("candidates":["x"],"enabled":false)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        platform::to_compact(report_status(**store, parse_fixture(c.registry))),
        std::string("{") + c.settings + R"(,"last_rotation":null,"models":{})" + block_tail("null"))
        << c.registry;
  }
  // Building a status report must only read the store, never create its state file.
  EXPECT_FALSE(std::filesystem::exists((*store)->path)) << "reporting wrote the state";
}

// Every recorded model is listed whatever the registry names, with a backoff shown as stored even
// though its retry time has passed. Backoff{1'000, 2'000, 503} appears as updated_at_ms 1000,
// retry_at_ms 2000 and http_status 503.
TEST(ReportStatus, ListsEveryRecordedModelAsRecorded) {
  testing::TempDir dir;
  ModelRecoveryStore store(dir.str() + "/model-recovery.json", {});
  {
    // The locked view lives only inside this block, so the lock is released before `report_status`
    // reads the store.
    auto data = store.state.lock();
    // A backoff that ran out in 1970 and a model no registry names.
    data->models["expired"] = health::Backoff{1'000, 2'000, 503};
    data->models["gone"] = health::Retired{7, 410};
    data->models["unconfigured"] = health::Responding{5};
    data->last_rotation = Json{{"requested", "a"}, {"effective", "b"}, {"reason", "r"}};
  }
  const Json registry = parse_fixture(
      R"({"routing":{"model_rotation":{"enabled":true,"candidates":["expired","gone"]}}})");
  EXPECT_EQ(platform::to_compact(report_status(store, registry)),
            R"({"candidates":["expired","gone"],"enabled":true,)"
            R"("last_rotation":{"effective":"b","reason":"r","requested":"a"},)"
            R"("models":{"expired":{"http_status":503,"retry_at_ms":2000,"state":"backoff",)"
            R"("updated_at_ms":1000},"gone":{"http_status":410,"state":"retired",)"
            R"("updated_at_ms":7},"unconfigured":{"state":"responding","updated_at_ms":5}})" +
                block_tail("null"));
}

// A failed write is reported in persistence_error while the in-memory change still stands, and the
// next successful write clears the error.
TEST(ReportStatus, ShowsAFailedWriteUntilTheNextOneSucceeds) {
  testing::TempDir dir;
  ModelRecoveryStore store(dir.str() + "/model-recovery.json", {});
  const Json registry = Json::object();
  platform::ManualClock clock;
  // A directory where the writer puts its temporary file fails the write, also for root.
  const std::string obstacle =
      dir.str() + "/model-recovery." + std::to_string(platform::process_id()) + ".tmp";
  std::filesystem::create_directory(obstacle);

  auto failed = mark_model_failure(store, "m", 10, 503, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot create discovery state");
  const Json during = report_status(store, registry);
  EXPECT_EQ(during["persistence_error"], "Cannot create discovery state");
  EXPECT_EQ(during["models"]["m"]["state"], "backoff") << "the change stands in memory";
  // The failed write leaves no state file behind.
  EXPECT_FALSE(std::filesystem::exists(store.path));

  std::filesystem::remove(obstacle);
  ASSERT_TRUE(mark_model_healthy(store, "m", clock.unix_ms() + 1, true, clock));
  const Json after = report_status(store, registry);
  EXPECT_TRUE(after["persistence_error"].is_null());
  EXPECT_EQ(after["models"]["m"]["state"], "available");
  auto persisted = parse_recovery_state(testing::read_text_file(store.path));
  ASSERT_TRUE(persisted) << persisted.error();
  // The file written after the obstacle is removed holds the same model records as memory.
  EXPECT_EQ(persisted->models, store.state.lock()->models);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::model_rotation
