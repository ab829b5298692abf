/*
 * Checks the walk over all combinations of several lists. list_views turns owned strings into
 * views, Combinations takes the lists of views, total() gives the product of their lengths or
 * nullopt, and next() hands out one combination per call until its result tests false. The walk
 * helper drains that sequence into joined lines for comparison, while the huge products are
 * counted without being stepped through. The strings behind the views have to outlive the
 * Combinations object.
 */
#include "arguments/gridwalk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fanrun {
namespace {

using Lists = std::vector<std::vector<std::string>>;

// Every combination joined by single spaces, in the order of the walk.
std::vector<std::string> walk(const Lists& lists) {
  // The views own no text. They stay valid here because the caller's lists live until the function
  // returns.
  std::vector<std::vector<std::string_view>> views;
  for (const auto& list : lists) views.push_back(gridwalk::list_views(list));
  gridwalk::Combinations combinations(std::move(views));
  std::vector<std::string> lines;
  while (auto combination = combinations.next()) {
    std::string line;
    for (std::size_t k = 0; k < combination->size(); ++k) {
      // The separator depends on the position and not on the text so far, so {"a"}, {""} gives "a
      // " and {""}, {"a"} gives " a".
      if (k > 0) line += ' ';
      line += (*combination)[k];
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(Gridwalk, CombinationOrders) {
  struct Case {
    Lists lists;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{{"a1", "a2"}, {"b1", "b2", "b3"}}, {"a1 b1", "a1 b2", "a1 b3", "a2 b1", "a2 b2", "a2 b3"}},
      {{{"x", "y"}, {"1"}, {"p", "q"}}, {"x 1 p", "x 1 q", "y 1 p", "y 1 q"}},
      // A later list varies faster whatever the sizes.
      {{{"a", "b", "c"}, {"1", "2"}}, {"a 1", "a 2", "b 1", "b 2", "c 1", "c 2"}},
      {{{"one"}, {"two"}, {"three"}}, {"one two three"}},
      // An empty item keeps its separator; an item with spaces is written unchanged.
      {{{"a"}, {""}}, {"a "}},
      {{{""}, {"a"}}, {" a"}},
      {{{"a b"}, {"c", "d e"}}, {"a b c", "a b d e"}},
      {{{"echo"}, {"a", "b"}}, {"echo a", "echo b"}},
      {{{"a", "b"}, {}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.lists), c.lines);
  }
}

TEST(Gridwalk, TotalIsTheProductOfTheLengths) {
  std::vector<std::string> three{"a", "b", "c"}, four{"1", "2", "3", "4"}, two{"x", "y"};
  gridwalk::Combinations combinations(
      {gridwalk::list_views(three), gridwalk::list_views(four), gridwalk::list_views(two)});
  // 3 * 4 * 2 = 24.
  EXPECT_EQ(combinations.total(), std::optional<std::uint64_t>(24));
  std::uint64_t n = 0;
  while (combinations.next()) ++n;
  EXPECT_EQ(n, 24u);
  // A call after the end must report the end again and not start the walk over.
  EXPECT_FALSE(combinations.next());
}

// Views that share one backing item stand in for huge lists without the memory.
std::vector<std::string_view> repeated(std::size_t n) {
  // Static, because the returned views point at this string after the function has returned.
  static const std::string item = "i";
  return std::vector<std::string_view>(n, item);
}

TEST(Gridwalk, ProductBeyond64BitsHasNoTotal) {
  // Five lists of 10 000 items: 10^20 combinations.
  std::vector<std::vector<std::string_view>> lists(5, repeated(10000));
  gridwalk::Combinations combinations(std::move(lists));
  EXPECT_EQ(combinations.total(), std::nullopt);

  // (2^16)^4 is 2^64, one more than fits.
  gridwalk::Combinations exact_limit(
      std::vector<std::vector<std::string_view>>(4, repeated(65536)));
  EXPECT_EQ(exact_limit.total(), std::nullopt);
}

TEST(Gridwalk, ProductJustBelowTheLimitFits) {
  // 2^16 * 2^16 * 2^16 * (2^16 - 1) fits in 64 bits.
  std::vector<std::vector<std::string_view>> lists{repeated(65536), repeated(65536),
                                                   repeated(65536), repeated(65535)};
  gridwalk::Combinations combinations(std::move(lists));
  // The product is 2^48 * (2^16 - 1) = 2^64 - 2^48. UINT64_MAX is 2^64 - 1, hence the + 1 after
  // subtracting 2^48.
  EXPECT_EQ(combinations.total(),
            std::optional<std::uint64_t>(UINT64_MAX - (std::uint64_t{1} << 48) + 1));
}

TEST(Gridwalk, AnEmptyListGivesNothingEvenBesideAnOverflow) {
  std::vector<std::vector<std::string_view>> lists(5, repeated(10000));
  // The empty list comes after five lists whose product is already too large, so the zero factor
  // has to win over the overflow: the total is 0 and not nullopt.
  lists.emplace_back();
  gridwalk::Combinations combinations(std::move(lists));
  EXPECT_EQ(combinations.total(), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(combinations.next());
}

}  // namespace
}  // namespace fanrun
