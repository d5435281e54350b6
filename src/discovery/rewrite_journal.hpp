// The journal of a registry rewrite: what a merge writes beside model-discovery.json just before
// it replaces the registry file, and how the next start settles it when the process ended before
// the discovery document recorded the rewrite.
//
// The registry and the document are two files, so a process can end between their writes. The
// journal holds the ownership records ("models" of the document) that go with the new registry.
// The next start settles it against the registry file before anything else reads either, while
// the file is still as the ended process left it: a field counts as owned where the file holds the
// value a record wrote, and a model the file lacks was never written there, so it keeps the record
// it had before the rewrite, or none. Settled then, a model that the operator deletes after the
// restart is one the document knows, and the next merge leaves it deleted. (Settled later, against
// a file the operator has edited since, a deleted model and one never written look the same.)
//
// The journal is a file of its own, so the document, which the discovery view serves whole, never
// carries it, and nothing but the journal is written before the registry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "discovery/discovery_state.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

// The document key under which earlier versions kept the journal inside the document. Start-up
// takes it out and settles it like a journal.
inline constexpr std::string_view kLegacyPendingOwnershipKey = "ownership_pending";

// "model-discovery.journal.json" beside the document at `state_path`.
std::string rewrite_journal_path(const std::string& state_path);

// Publishes the journal of a rewrite whose ownership records are `models` (with
// publish_state_file, whose texts it fails with).
std::expected<void, std::string> write_rewrite_journal(const std::string& state_path,
                                                       const platform::Json& models);

// Removes the journal once the document records what it says, or once the rewrite it announced
// failed. A journal left behind by a failed removal does no harm: its records are either the
// document's or settle against a file that never took them.
void discard_rewrite_journal(const std::string& state_path);

// At start-up, before anything reads `document` (loaded from `state_path`): settles the journal
// and a legacy key against the registry file at `registry_path` into the document's "models",
// then publishes the document and removes the journal. Does nothing, and writes nothing, when
// there is neither. A publication that fails leaves the settled document in memory and the journal
// on disk; the next merge's publication supersedes both. Fails with kUnreadableStateError or
// kInvalidStateError for a journal it cannot use, or with read_registry_file's text.
std::expected<void, std::string> settle_rewrite_journal(DiscoveryState& document,
                                                        const std::string& state_path,
                                                        const std::string& registry_path);

}  // namespace pellorin::discovery
