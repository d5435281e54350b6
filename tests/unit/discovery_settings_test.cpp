/*
 * Checks how discovery settings are derived from a registry's model_discovery section, and how a
 * settings view is built over the discovery document. Table-driven cases give
 * registry_discovery_settings sections, written as text or built in code, and compare the three
 * effective values. read_discovery_settings is checked to merge those values into a copy of the
 * document without changing the shared document. It is also checked to give an error instead of a
 * view when its cancel token fires while another holder keeps the document locked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <string>
#include <utility>

#include "discovery/settings.hpp"
#include "platform/cancel_token.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::locked;
using testing::parse_fixture;

// Each row gives the section text and the expected enabled, interval and selection. Per the rows,
// a field of the wrong JSON type falls back to the default: disabled, 21600 and "all_documented".
// So does a section that is not an object. Negative numbers and any floating number, even 3600.0,
// count as the wrong type. A whole integer below 60 is raised to 60, while larger ones up to the
// largest uint64 stay as written. Any string selection, even an empty one or one in other letter
// case, is kept verbatim.
TEST(DiscoverySettings, EffectiveValuesHoldForAnyValue) {
  struct Case {
    const char* model_discovery;  // the registry's section as written, nullptr when absent
    bool enabled;
    std::uint64_t interval_seconds;
    const char* selection;
  };
  const Case cases[] = {
      {nullptr, false, 21600, "all_documented"},
      {"{}", false, 21600, "all_documented"},
      {R"({"enabled": true, "interval_seconds": 900, "selection": "large_agents"})", true, 900,
       "large_agents"},
      {R"({"interval_seconds": 59})", false, 60, "all_documented"},
      {R"({"interval_seconds": 0})", false, 60, "all_documented"},
      {R"({"interval_seconds": 60})", false, 60, "all_documented"},
      {R"({"interval_seconds": 86400})", false, 86400, "all_documented"},
      {R"({"interval_seconds": 18446744073709551615})", false, 18446744073709551615u,
       "all_documented"},
      {R"({"interval_seconds": -5})", false, 21600, "all_documented"},
      {R"({"interval_seconds": 3600.5})", false, 21600, "all_documented"},
      {R"({"interval_seconds": 3600.0})", false, 21600, "all_documented"},
      {R"({"interval_seconds": "3600"})", false, 21600, "all_documented"},
      {R"({"interval_seconds": null})", false, 21600, "all_documented"},
      {R"({"enabled": "true"})", false, 21600, "all_documented"},
      {R"({"enabled": 1})", false, 21600, "all_documented"},
      {R"({"enabled": false})", false, 21600, "all_documented"},
      {R"({"selection": ""})", false, 21600, ""},
      {R"({"selection": "Large_Agents"})", false, 21600, "Large_Agents"},
      {R"({"selection": 5})", false, 21600, "all_documented"},
      {R"({"selection": null})", false, 21600, "all_documented"},
      {"[]", false, 21600, "all_documented"},
      {"true", false, 21600, "all_documented"},
      {R"("enabled")", false, 21600, "all_documented"},
  };
  for (const Case& c : cases) {
    // Labels every failure with the row's section text, or with "no section" for the row whose
    // pointer is null, so a failing row names its input.
    SCOPED_TRACE(c.model_discovery == nullptr ? "no section" : c.model_discovery);
    // Every row starts from a minimal registry with empty models and profiles. The section is
    // added only when the row has one, so the null row tests a registry with no model_discovery
    // key at all.
    Json registry = parse_fixture(R"({"models": {}, "profiles": {}})");
    if (c.model_discovery != nullptr)
      registry["model_discovery"] = parse_fixture(c.model_discovery);
    const DiscoverySettings settings = registry_discovery_settings(registry);
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.interval_seconds, c.interval_seconds);
    EXPECT_EQ(settings.selection, c.selection);
  }
}

// A section built in code holds signed integers; they count like the same numbers read from text.
TEST(DiscoverySettings, IntervalBuiltInCodeIsReadLikeParsedText) {
  // Json(3600) and Json(-3600) hold signed integers rather than the unsigned form that parsed text
  // gives. The rows expect 3600 kept, 30 raised to 60, and both -3600 and the float 3600.0 falling
  // back to 21600, the same as the text rows.
  const std::pair<Json, std::uint64_t> cases[] = {
      {Json(3600), 3600},
      {Json(30), 60},
      {Json(-3600), 21600},
      {Json(3600.0), 21600},
  };
  for (const auto& [interval, expected] : cases) {
    SCOPED_TRACE(platform::to_compact(interval));
    Json registry = parse_fixture(R"({"models": {}, "profiles": {}})");
    // Every row sets "enabled" to true, so the check that follows also shows that a rejected
    // interval does not discard the rest of the section.
    registry["model_discovery"] = Json{{"enabled", true}, {"interval_seconds", interval}};
    const DiscoverySettings settings = registry_discovery_settings(registry);
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(settings.interval_seconds, expected);
  }
}

TEST(DiscoverySettingsView, CopiesTheDocumentAndSetsTheThreeEffectiveValues) {
  // The document carries its own "selection" and "enabled" keys. The expected views show those
  // keys replaced by the effective values, while other keys such as "custom" and "catalogs" are
  // copied as they are. The expected views are compact text with keys in sorted order.
  const Json document = parse_fixture(
      R"({"status": "ready", "selection": "x", "enabled": "stale", "custom": 1,
          "catalogs": {"nvidia": {"data": [{"id": "a/b"}]}}})");
  DiscoveryContext discovery("model-discovery.json", "", "", document);
  const struct {
    const char* registry;
    const char* view;
  } cases[] = {
      {R"({"model_discovery": {"selection": "large_agents"}})",
       R"({"catalogs":{"nvidia":{"data":[{"id":"a/b"}]}},"custom":1,"enabled":false,)"
       R"("interval_seconds":21600,"selection":"large_agents","status":"ready"})"},
      {R"({"model_discovery": {"enabled": true, "interval_seconds": 59}})",
       R"({"catalogs":{"nvidia":{"data":[{"id":"a/b"}]}},"custom":1,"enabled":true,)"
       R"("interval_seconds":60,"selection":"all_documented","status":"ready"})"},
      {R"({"models": {}})",
       R"({"catalogs":{"nvidia":{"data":[{"id":"a/b"}]}},"custom":1,"enabled":false,)"
       R"("interval_seconds":21600,"selection":"all_documented","status":"ready"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry);
    // The third registry has no model_discovery section, so its view carries the three defaults.
    auto view =
        read_discovery_settings(discovery, parse_fixture(c.registry), platform::CancelToken());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->dump(), c.view);
    // The interval must be an unsigned JSON number, not only equal in value, because dump prints a
    // signed 21600 the same way.
    EXPECT_TRUE(view->at("interval_seconds").is_number_unsigned());
    // Building the view must leave the shared document as it was: after each case the locked
    // document still equals the original.
    EXPECT_TRUE(platform::json_equal(*locked(discovery.document), document));
  }
}

// held keeps the document locked, so read_discovery_settings on the other thread has to wait.
// Polling until the lock reports exactly one waiter makes the cancel land during that wait rather
// than before it. The 20-second bound turns a hang into a test failure.
TEST(DiscoverySettingsView, AWaitForTheDocumentEndsWhenTheTokenFires) {
  DiscoveryContext discovery("model-discovery.json", "", "", initial_discovery_state());
  platform::CancelToken token;
  std::future<std::expected<Json, platform::Cancelled>> view;
  auto held = locked(discovery.document);
  view = std::async(std::launch::async,
                    [&] { return read_discovery_settings(discovery, Json::object(), token); });
  ASSERT_TRUE(testing::eventually([&] { return discovery.document.waiters() == 1; }));
  token.cancel();
  ASSERT_EQ(view.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A cancelled read yields the error side of the expected, not a view.
  EXPECT_FALSE(view.get());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
