// Texts made in one step and handed out one at a time, in order, without copying: the frames a
// stream made from the chunk in hand, waiting for the pulls that send them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellorin::platform {

class TextQueue {
 public:
  // Replaces whatever was still waiting.
  void assign(std::vector<std::string> texts) {
    texts_ = std::move(texts);
    next_ = 0;
  }
  void assign_one(std::string text) {
    texts_.clear();
    texts_.push_back(std::move(text));
    next_ = 0;
  }
  std::optional<std::string> take() {
    if (empty()) return std::nullopt;
    return std::move(texts_[next_++]);
  }
  bool empty() const { return next_ == texts_.size(); }
  void clear() { assign({}); }

 private:
  std::vector<std::string> texts_;
  std::size_t next_ = 0;
};

}  // namespace pellorin::platform
