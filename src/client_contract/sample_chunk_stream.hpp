// A reply body made of prepared pull results, handed out in order: the client contract self-check
// feeds the adapters a sample event stream through it, cut as finely as a network could cut it,
// without a provider or a socket behind it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/http_types.hpp"

namespace pellorin::client_contract {

class SampleChunkStream final : public platform::ReplyStream {
 public:
  // Each item is handed out once, as given: data, a body error, the end, or "pending" (which
  // arranges no wake-up: the next pull simply takes the next item). Once the list is spent every
  // pull yields the end.
  explicit SampleChunkStream(std::vector<platform::StreamStep> items) : items_(std::move(items)) {}

  platform::StreamStep next(platform::MonotonicTime deadline) override;

 private:
  std::vector<platform::StreamStep> items_;
  std::size_t cursor_ = 0;
};

}  // namespace pellorin::client_contract
