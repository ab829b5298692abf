#pragma once
// The errors of the data files and their directory, and the initialization-error report.

#include <string>
#include <variant>

#include "base/streams.hpp"
#include "base/sys_error.hpp"

namespace fanrun {

struct FileErr {
  struct CreateDirectory {
    std::string path;
    SysError error;
  };
  struct ReadDirectory {
    std::string path;
    SysError error;
  };
  struct CreateFile {
    std::string path;
    SysError error;
  };
  struct Open {
    std::string path;
    SysError error;
  };
  struct Read {
    std::string path;
    SysError error;
  };
  struct Remove {
    std::string path;
    SysError error;
  };
  struct Path {};
  struct Write {
    std::string path;
    SysError error;
  };
  std::variant<CreateDirectory, ReadDirectory, CreateFile, Open, Read, Remove, Path, Write> value;
};

std::string text_of(const FileErr& error);

// Writes "fanrun: initialization error: I/O error: " and the text, with no line feed.
// The caller holds the standard-error lock and passes its guard.
void report_init_error(FileErr error, Stream::Guard& stderr_guard);

}  // namespace fanrun
