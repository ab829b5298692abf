#pragma once
// The job count of "-j" and the online processor count it may be a share of.

#include <cstdint>
#include <expected>
#include <string_view>

#include "arguments/errors.hpp"

namespace fanrun {

// The number of online processors, asked afresh on every call.
std::uint64_t online_cpu_count();

}  // namespace fanrun

namespace fanrun::jobs {

// A job count: a number, or a percentage of the online processors (floored).
std::expected<std::uint64_t, ParseErr> parse(std::string_view value);

}  // namespace fanrun::jobs
