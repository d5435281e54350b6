// Reaching guarded state from a test that expects nobody else to hold it: the handle of a free
// lock, or a test failure (an exception from the empty optional) when it is held.
#pragma once

#include "platform/guarded.hpp"

namespace pellorin::testing {

template <typename T>
typename platform::Guarded<T>::Handle locked(platform::Guarded<T>& guarded) {
  return guarded.try_lock().value();
}

}  // namespace pellorin::testing
