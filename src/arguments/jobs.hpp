#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "arguments/errors.hpp"

namespace fanrun::jobs {

// A job count: a number, or a percentage of the online processors (floored).
std::expected<std::uint64_t, ParseErr> parse(std::string_view value);

}  // namespace fanrun::jobs
