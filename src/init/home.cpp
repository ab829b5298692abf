/*
 * Works out where the data files live, with home_directory as the one source both path builders
 * start from; when it yields nothing, they pass the nullopt on.
 */
#include "init/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fanrun {

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 512);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives status 0 and a null `found`, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text must be copied before returning.
  return std::string(found->pw_dir ? found->pw_dir : "");
}

std::string join_path(std::string_view base, std::string_view relative) {
  std::string path(base);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(relative);
  return path;
}

std::optional<std::string> data_directory() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return join_path(*home, ".local/share/fanrun");
}

std::optional<std::string> data_file(std::string_view name) {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return join_path(*home, std::string(".local/share/fanrun/").append(name));
}

}  // namespace fanrun
