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
  // The next combination, or nothing once `total` have been yielded.
  std::optional<std::vector<std::string_view>> next();
  std::uint64_t total() const { return total_; }

 private:
  std::vector<std::vector<std::string_view>> lists_;
  std::vector<std::size_t> max_indexes_;
  std::vector<std::size_t> indexes_;
  std::uint64_t total_ = 0;
  std::uint64_t produced_ = 0;
};

}  // namespace fanrun::gridwalk
