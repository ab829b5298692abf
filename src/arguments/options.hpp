#pragma once
// The option state of the command-line walk.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "arguments/errors.hpp"

namespace fanrun {

struct Args;

// The text of argv[index]; an argument that is not valid UTF-8 is
// `ParseErr::InvalidArgument` carrying it with U+FFFD for each invalid sequence.
std::expected<std::string_view, ParseErr> argument_text(std::span<const char* const> argv,
                                                        std::size_t index);

// Handles the option at argv[index] (it begins with "-"), possibly using up the next argument
// as its value. Returns the index of the next argument to look at. The help, version and
// CPU-count options print their text and end the process with status 0.
std::expected<std::size_t, ParseErr> apply_option(Args& args, std::span<const char* const> argv,
                                                  std::size_t index);

}  // namespace fanrun
