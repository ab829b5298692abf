#pragma once
// The option state of the command-line walk.

#include <cstddef>
#include <expected>
#include <span>

#include "arguments/errors.hpp"

namespace fanrun {

struct Args;

// Handles the option at argv[index] (it begins with "-"), possibly using up the next argument
// as its value. Returns the index of the next argument to look at. The help, version and
// CPU-count options print their text and end the process with status 0.
std::expected<std::size_t, ParseErr> apply_option(Args& args, std::span<const char* const> argv,
                                                  std::size_t index);

}  // namespace fanrun
