#include "init/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/regular_file.hpp"
#include "init/home.hpp"

namespace fanrun::init {
namespace {

// Follows links: a symbolic link to a directory counts as the directory.
bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The path without its last component; empty for a relative path of one component.
// Repeated and trailing slashes belong to no component.
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path.empty() ? "/" : path);
}

// mkdir with parents. Returns 0, or the errno of the mkdir that failed.
int create_with_parents(const std::string& path) {
  if (path.empty() || is_directory(path)) return 0;
  std::string parent = parent_of(path);
  if (parent != path) {
    if (int error = create_with_parents(parent); error != 0) return error;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  // Another run may have made it between the check and the mkdir.
  if (error == EEXIST && is_directory(path)) return 0;
  return error;
}

bool entry_is_directory(const dirent& entry, const std::string& entry_path) {
  switch (entry.d_type) {
    case DT_DIR:
      return true;
    case DT_REG:
    case DT_LNK:
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return false;
    default: {
      // The listing did not say: ask the entry itself, never following a link.
      struct stat info {};
      return ::lstat(entry_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::expected<void, FileErr> remove_entries(const std::string& dir_path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
  if (!dir) return std::unexpected(FileErr{FileErr::ReadDirectory{dir_path, SysError::last()}});
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) {
        return std::unexpected(FileErr{FileErr::ReadDirectory{dir_path, SysError::last()}});
      }
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string entry_path = join_path(dir_path, name);
    // rmdir leaves a directory that holds anything alone; unlink removes a link, not its target.
    int rc = entry_is_directory(*entry, entry_path) ? ::rmdir(entry_path.c_str())
                                                    : ::unlink(entry_path.c_str());
    // An entry that another run removed first counts as removed.
    if (rc != 0 && errno != ENOENT) {
      // The report names the data directory, not the entry.
      return std::unexpected(FileErr{FileErr::Remove{dir_path, SysError::last()}});
    }
  }
}

}  // namespace

std::expected<void, FileErr> prepare_data_directory() {
  std::optional<std::string> dir_path = data_directory();
  if (!dir_path) return std::unexpected(FileErr{FileErr::Path{}});

  if (int error = create_with_parents(*dir_path); error != 0) {
    return std::unexpected(
        FileErr{FileErr::CreateDirectory{*dir_path, SysError::from_errno(error)}});
  }
  if (auto removed = remove_entries(*dir_path); !removed) return removed;

  // Every path from a fresh lookup, all three before any file is made.
  std::string paths[3];
  std::string_view names[3] = {"errors", "unprocessed", "processed"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<std::string> path = data_file(names[i]);
    if (!path) return std::unexpected(FileErr{FileErr::Path{}});
    paths[i] = std::move(*path);
  }
  // A new file under each name, never a truncation: a run started meanwhile may already have
  // put its own file there and be writing or reading it.
  for (const std::string& path : paths) {
    auto file = create_new_file(path, O_WRONLY, 0666);
    if (!file) return std::unexpected(FileErr{FileErr::CreateFile{path, file.error()}});
  }
  return {};
}

}  // namespace fanrun::init
