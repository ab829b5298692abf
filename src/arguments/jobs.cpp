// The job-count value of "-j" and "--jobs", and the online processor count.

#include "arguments/jobs.hpp"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace fanrun {

std::uint64_t online_cpu_count() {
  return static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
}

namespace jobs {
namespace {

// An optional "+" and one or more ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::expected<std::uint64_t, ParseErr> parse(std::string_view value) {
  auto not_a_number = [&] {
    return std::unexpected(ParseErr{ParseErr::JobsNaN{std::string(value)}});
  };
  bool percent = !value.empty() && value.back() == '%';
  auto number = parse_number(percent ? value.substr(0, value.size() - 1) : value);
  if (!number) return not_a_number();
  if (!percent) return *number;
  // A product that does not fit is as unusable as a value that is not a number.
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(online_cpu_count(), *number, &product)) return not_a_number();
  return product / 100;
}

}  // namespace jobs
}  // namespace fanrun
