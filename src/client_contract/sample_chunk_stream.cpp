/*
 * Hands out the prepared steps in order, moving each out, then reports the end on every later
 * pull.
 */
#include "client_contract/sample_chunk_stream.hpp"

namespace pellorin::client_contract {

platform::StreamStep SampleChunkStream::next(platform::MonotonicTime) {
  if (cursor_ == items_.size()) return platform::StreamStep::end();
  return std::move(items_[cursor_++]);
}

}  // namespace pellorin::client_contract
