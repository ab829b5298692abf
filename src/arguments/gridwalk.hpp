#pragma once
// Every combination of one item from each list, last list fastest, one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fanrun::gridwalk {

std::vector<std::string_view> list_views(const std::vector<std::string>& list);

class Combinations {
 public:
  explicit Combinations(std::vector<std::vector<std::string_view>> lists);
  // The next combination, or nothing once every one has been yielded.
  std::optional<std::vector<std::string_view>> next();
  // The number of combinations, the product of the list lengths; nothing when that product
  // does not fit in 64 bits.
  std::optional<std::uint64_t> total() const { return total_; }

 private:
  std::vector<std::vector<std::string_view>> lists_;
  std::vector<std::size_t> max_indexes_;
  std::vector<std::size_t> indexes_;
  std::optional<std::uint64_t> total_;
  std::uint64_t produced_ = 0;
  bool wrapped_ = false;  // ends a walk whose total cannot be counted
};

}  // namespace fanrun::gridwalk
