#pragma once

#include <expected>

#include "init/file_err.hpp"

namespace fanrun::init {

// Creates the data directory with its parents, removes every entry in it and creates
// "errors", "unprocessed" and "processed" empty. Stops at the first failure.
std::expected<void, FileErr> prepare_data_directory();

}  // namespace fanrun::init
