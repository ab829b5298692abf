/*
 * Walks every combination of items from several lists without storing the product. The constructor
 * works out how many there are, and each call of next reads the current indexes, then moves them
 * on for the following call. Items are views, so the strings behind them must outlive the walk.
 */
#include "arguments/gridwalk.hpp"

namespace fanrun::gridwalk {

std::vector<std::string_view> list_views(const std::vector<std::string>& list) {
  return std::vector<std::string_view>(list.begin(), list.end());
}

Combinations::Combinations(std::vector<std::vector<std::string_view>> lists)
    : lists_(std::move(lists)), indexes_(lists_.size(), 0) {
  max_indexes_.reserve(lists_.size());
  // No lists at all give a total of 0, not one empty combination.
  std::uint64_t product = lists_.empty() ? 0 : 1;
  bool fits = true;
  bool any_empty = false;
  for (const auto& list : lists_) {
    max_indexes_.push_back(list.empty() ? 0 : list.size() - 1);
    auto length = static_cast<std::uint64_t>(list.size());
    if (length == 0) {
      any_empty = true;
    } else if (fits && product > UINT64_MAX / length) {
      fits = false;
    } else if (fits) {
      product *= length;
    }
  }
  // One empty list leaves nothing to combine, however long the others are.
  if (any_empty) {
    total_ = 0;
  } else if (fits) {
    total_ = product;
  }
}

std::optional<std::vector<std::string_view>> Combinations::next() {
  // The last combination leaves all indexes at 0 again, so they cannot show the end: the count
  // does, or wrapped_ when the product exceeds 64 bits.
  if (total_ ? produced_ == *total_ : wrapped_) return std::nullopt;

  std::vector<std::string_view> combination;
  combination.reserve(lists_.size());
  for (std::size_t k = 0; k < lists_.size(); ++k) combination.push_back(lists_[k][indexes_[k]]);

  // An odometer: the last wheel turns fastest and carries towards the first.
  std::size_t k = lists_.size();
  while (k > 0) {
    --k;
    if (indexes_[k] < max_indexes_[k]) {
      ++indexes_[k];
      break;
    }
    indexes_[k] = 0;
    if (k == 0) wrapped_ = true;
  }
  ++produced_;
  return combination;
}

}  // namespace fanrun::gridwalk
