#pragma once
// The home directory and the paths of the data files, looked up afresh for every use.

#include <optional>
#include <string>
#include <string_view>

namespace fanrun {

// HOME when set (even empty), else the password-database entry of the real user.
std::optional<std::string> home_directory();

// Appends "/" unless `base` is empty or already ends with one, then `relative`.
std::string join_path(std::string_view base, std::string_view relative);

// The data directory, ".local/share/fanrun" under the home directory.
std::optional<std::string> data_directory();

// A data file ("errors", "unprocessed", "processed") in the data directory.
std::optional<std::string> data_file(std::string_view name);

}  // namespace fanrun
