/*
 * Checks that each telemetry enum maps to exactly one fixed word, with no word used twice within
 * one vocabulary, and that reasoning effort can also be parsed back from its word. A shared
 * template walks a table of enumerator and word pairs and compares each row against the naming
 * function it is given. The effort test then feeds the same table to the parser and adds near-miss
 * inputs that must parse as other.
 */
#include "telemetry/attempt_words.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellorin::telemetry {
namespace {
namespace PELLORIN_TEST_FILE {

// Each vocabulary's table lists every enumerator; the words must be exact and distinct.
template <class Word, class Name>
void expect_words(const std::vector<std::pair<Word, std::string_view>>& table, Name name) {
  // Holds the words seen so far in this table; inserting the same text a second time returns
  // false, which flags two enumerators that share one word.
  std::set<std::string_view> seen;
  for (const auto& [word, text] : table) {
    // Tags any failure with the word under test, so a mismatch in a long table points at its row.
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(name(word), text);
    EXPECT_TRUE(seen.insert(text).second) << "spelt twice";
  }
}

// The tables are kept in step with the enums by hand: an enumerator with no row here is not
// checked.
TEST(AttemptWords, EveryEnumeratorHasItsExactWord) {
  expect_words<AttemptOutcome>({{AttemptOutcome::kSuccess, "success"},
                                {AttemptOutcome::kFailed, "failed"},
                                {AttemptOutcome::kCanceled, "canceled"}},
                               attempt_outcome_name);
  expect_words<CancellationStage>(
      {{CancellationStage::kQueued, "queued"},
       {CancellationStage::kAwaitingHeaders, "awaiting_headers"},
       {CancellationStage::kAfterHeaders, "after_headers"},
       {CancellationStage::kAfterFirstByte, "after_first_byte"},
       {CancellationStage::kAfterFirstReasoning, "after_first_reasoning"},
       {CancellationStage::kAfterFirstOutput, "after_first_output"}},
      cancellation_stage_name);
  expect_words<CancellationReason>(
      {{CancellationReason::kRequestFutureDropped, "request_future_dropped"}},
      cancellation_reason_name);
  expect_words<CancellationInitiator>({{CancellationInitiator::kUnknown, "unknown"}},
                                      cancellation_initiator_name);
  expect_words<BackoffSource>({{BackoffSource::kRouterBackoff, "router_backoff"},
                               {BackoffSource::kProviderRetryAfter, "provider_retry_after"},
                               {BackoffSource::kAccountBlock, "account_block"},
                               {BackoffSource::kUnknown, "unknown"}},
                              backoff_source_name);
  expect_words<BackoffScope>({{BackoffScope::kModel, "model"},
                              {BackoffScope::kProvider, "provider"},
                              {BackoffScope::kAccount, "account"},
                              {BackoffScope::kAccountModel, "account_model"},
                              {BackoffScope::kUnknown, "unknown"}},
                             backoff_scope_name);
  // Client words are hyphenated, unlike the underscored words above; the comparison is byte-exact,
  // so each style must match as written.
  expect_words<ClientKind>({{ClientKind::kClaudeCode, "claude-code"},
                            {ClientKind::kClaudeDesktop, "claude-desktop"},
                            {ClientKind::kCodex, "codex"},
                            {ClientKind::kOpencode, "opencode"},
                            {ClientKind::kTarnwick, "tarnwick"},
                            {ClientKind::kOther, "other"},
                            {ClientKind::kUnknown, "unknown"}},
                           client_kind_name);
}

TEST(AttemptWords, ReasoningEffortWordsRoundTripAndAnythingElseIsOther) {
  const std::vector<std::pair<ReasoningEffortLevel, std::string_view>> levels = {
      {ReasoningEffortLevel::kNone, "none"},   {ReasoningEffortLevel::kMinimal, "minimal"},
      {ReasoningEffortLevel::kLow, "low"},     {ReasoningEffortLevel::kMedium, "medium"},
      {ReasoningEffortLevel::kHigh, "high"},   {ReasoningEffortLevel::kXhigh, "xhigh"},
      {ReasoningEffortLevel::kOther, "other"},
  };
  // Checks the naming direction first, then parses each word back, so all seven levels map
  // one-to-one in both directions.
  expect_words(levels, reasoning_effort_level_name);
  for (const auto& [level, word] : levels) EXPECT_EQ(reasoning_effort_level(word), level);
  // Only the exact bytes name a level: case, padding and the config-only words fall to "other".
  for (std::string_view word : {"High", "high ", "", "max", "ultra", "thinking", "x-high"}) {
    EXPECT_EQ(reasoning_effort_level(word), ReasoningEffortLevel::kOther) << word;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::telemetry
