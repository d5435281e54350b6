// The router's lock hierarchy, in one place. Comments beside the locks point here; a change to
// who takes what under which lock starts by changing this page.
//
// Waits. Every lock on the request path that may be waited for while a client is gone is a
// platform::FairMutex (through platform::Guarded) and is taken with the request's CancelToken;
// a wait cut short returns an error value and holds nothing. The std::mutex locks below are
// leaves: taken alone, for bounded work, never while waiting for anything else.
//
// Order. A lock may be taken while holding only the locks listed above it on its own line of
// descent; no lock is ever taken while holding one below it.
//
//   DiscoveryContext::refresh_permit           (Semaphore of one permit; held across a whole
//                                               discovery run, upstream calls and file writes
//                                               included; taken holding no other lock)
//     -> what the catalog build takes, the document lock let go: ClientCache, then a
//        CatalogSlot through load_provider_catalog (with what it takes below), then the slot map
//        to evict the profile's catalogs
//     -> DiscoveryContext::document             (twice per run, each time with the build's locks
//                                               let go: to mark the start, then across the merge,
//                                               with what it takes below, and the failure record)
//   ProviderCatalogCache slot map              (FairMutex)   alone: find or insert a slot
//   one CatalogSlot                            (FairMutex; taken holding no other lock, and held
//                                               across a whole catalog refresh)
//     -> every lock a dispatch takes (the lines below, from the NVIDIA admission lock on)
//     -> DiscoveryContext::document -> model-discovery.images.lock   (the catalog snapshot)
//   DispatchShared::nvidia_selection_permit    (NVIDIA admission lock; Semaphore of one permit)
//     -> DispatchShared::connection_uses       (selection lock; FairMutex)
//          -> one at a time, each let go before the next: SessionAffinityCache; the accounts
//             lock (with what it takes below); the endpoint map, then one endpoint entry; one
//             RateState::pacing
//   AccountsStore::tables                      (accounts lock; FairMutex)
//     -> RateState::pacing of a previous quota owner      (scheduler lock; FairMutex)
//          -> RateState::pacing of its canonical owner    (only when an account with an e-mail
//                                                           moves onto its canonical owner)
//   DispatchShared::provider_endpoints         (endpoint map; FairMutex)
//     -> one ProviderEndpointEntry             (only the status report: to read the entry's store
//                                               and limit, let go before the next step)
//     -> RateState::pacing of an endpoint's store   (only the status report's snapshot of it)
//   one ProviderEndpointEntry                  (per endpoint; FairMutex)   alone everywhere else
//   RateState::admission_turn                  (FairMutex; a turn, no data)
//     -> RateState::pacing of the same store
//   RateState::pacing                          taken alone everywhere else (status snapshot,
//                                               admission, recording a cooldown)
//   RouterState::last_provider_error           (FairMutex)   alone
//   DiscoveryContext::document                 (FairMutex)
//     -> config::ConfigState reload lock       (discovery's merge, which the refresh run calls
//                                               holding the document: from the merge's first read
//                                               of the registry file to the installation of the
//                                               snapshot it loads back; never the other way round)
//     -> model-discovery.images.lock           (flock; only by the writers of "observed_images"
//                                               and "catalogs", through
//                                               discovery::update_observed_document, which
//                                               retries a non-blocking flock with cancellable
//                                               sleeps and releases it before the document)
//                                              Taken alone, never across a discovery run, by the
//                                              settings view (to copy the document), the
//                                              discovery schedule (to read "last_attempt"), the
//                                              image-limit reader (across its file read) and the
//                                              model list (to copy what the catalog view reads)
//   MessageStore::records -> MessageStore::error                 (std::mutex, leaves)
//   NoticeWriter queue                         (std::mutex, leaf; released before the notice
//                                               thread takes MessageStore::records)
//   ModelRecoveryStore::state -> ModelRecoveryStore::persistence_error   (std::mutex, leaves)
//   TelemetryCounters::stats, SessionAffinityCache, ClientCache  (std::mutex, leaves)
//   HostedRotationCandidates                   (std::mutex, leaf)
//   HttpClient drive lock, a transfer's hand-off (std::mutex, leaves, never held together; the
//                                              drive lock guards only who drives the multi handle,
//                                              the readers waiting and the command queue, and is
//                                              held for a few instructions at a time)
//   config::ConfigState reload lock            (FairMutex; a request waits for it only when its
//                                               stat found a new stamp)
//     -> config::ConfigState snapshot lock     (std::mutex, leaf; also taken alone to copy the
//                                               current snapshot)
//
// Recording provider observations (main/observe/provider_observations.cpp) takes, one after another
// and never two at once: the ConfigState reload lock (reading the cooldown),
// ModelRecoveryStore::state (the health transition and its write), then
// RouterState::last_provider_error.
//
// Preparing a completion attempt (main/attempt/attempt_preparation.cpp and the files it calls)
// holds at most one lock at a time and none when it calls the dispatcher: the ConfigState locks
// (the snapshot), ClientCache (each connection build), a catalog refresh through
// load_provider_catalog, the cached-catalog look-up (the slot map, let go, then one CatalogSlot,
// read only), DiscoveryContext::document (the observed image limits), and
// RouterState::last_provider_error (once per routing-pool observation).
//
// Building a model list (main/handlers/model_list.cpp) takes its locks one after another, each
// let go before the next: the ConfigState locks (the snapshot), ClientCache (the connection), a
// CatalogSlot through load_provider_catalog, DiscoveryContext::document (the observed image
// limits), ModelRecoveryStore::state with its persistence_error (the rotation block), and
// DiscoveryContext::document again (the copy for the catalog view).
//
// Building the status report (main/handlers/status_report.cpp and the files it calls) takes its
// locks one after another, each let go before the next and none held across another module's
// call: the ConfigState locks (the snapshot), ClientCache (each connection build), what an account
// description or the opening of a connection's rate store takes (the accounts lock, or the
// endpoint map and then one entry, and one RateState::pacing), DispatchShared::connection_uses (to
// copy the counts), the accounts lock (to list the quota domains' stores), one RateState::pacing
// per store, the endpoint map with the steps under it above, ModelRecoveryStore::state,
// MessageStore::records, then MessageStore::error, RouterState::last_provider_error and
// DiscoveryContext::document. Nothing takes the endpoint map while holding an entry or a
// scheduler lock, so holding the map across the snapshots cannot deadlock.
//
// The rotation driver (main/rotation/rotation.cpp) holds no lock across an attempt. Before the
// first one it takes what preparing an attempt takes (the ConfigState locks, ClientCache, a catalog
// load for a role), one at a time. Then it takes ModelRecoveryStore::state alone: once per model to
// read its health, and once per move to another model to store and write the last rotation; the
// health marks after an attempt take it themselves.
//
// The relay stream (main/relay/relay_stream.cpp) takes RouterState::last_provider_error alone,
// once, to leave a failure frame's details in it, or through the provider success record above; it
// holds nothing else while it waits.
//
// Choosing an account (scheduler/account_choice.cpp): an NVIDIA request holds the admission lock
// from before the choice until it is dispatched, or lets it go before it sleeps for a reservation;
// nothing sleeps or calls upstream under it. The selection lock is let go before an OpenRouter
// or compatible request waits for admission (which takes RateState::admission_turn and then
// pacing) and as soon as an NVIDIA reservation is decided.
//
// The accounts lock and the endpoint locks are independent: no path holds one while taking the
// other. The scheduler lock is never held when the accounts lock is taken, so the one place
// that holds both (the canonical move above) cannot deadlock against a reader of a rate store.
//
// Held across file I/O (each at most one local file write or read, never an upstream call):
//   - the accounts lock: accounts.json saves, opening and loading quota-domain rate stores;
//   - the scheduler lock: rate.json saves;
//   - one endpoint's entry lock: opening its rate-store directory (owner file lock and rate.json
//     read). The endpoint map's lock is never held across it: the owner lock is an flock that
//     refuses a second opener even inside this process, so one thread per endpoint opens while
//     later ones wait on the entry, not on the map;
//   - MessageStore::records: the messages.json write;
//   - ModelRecoveryStore::state: the model-recovery.json write;
//   - the ConfigState reload lock: reading and validating the registry file; and, by discovery's
//     merge, reading it twice, writing it (atomic replace, flushed to disk) and loading it back;
//   - DiscoveryContext::document: reading model-discovery.json and publishing it (across a
//     discovery run's merge, with the registry work above under it), with the lock
//     on model-discovery.images.lock held inside it by the writers above. The lock file excludes
//     other router processes sharing the state directory; inside this process the document's
//     lock already serialises the writers.
// RateState::admission_turn is held across the pacing sleep. The locks held across an upstream
// call are a CatalogSlot, by its catalog refresh (callers of one connection identity wait for
// the refresh under way rather than send a second request), and the discovery refresh permit,
// across the documentation fetches of its run (a second run waits for the first to end).
#pragma once
