#pragma once
// The error values of parsing and their texts, and the parse-error report that main calls.

#include <string>
#include <variant>

#include "base/sys_error.hpp"
#include "init/file_err.hpp"

namespace fanrun {

struct TokenErr {
  struct Io {
    SysError error;
  };
  struct OutOfBounds {};
  std::variant<Io, OutOfBounds> value;
};

struct ParseErr {
  struct File {
    FileErr error;
  };
  struct JobsNaN {
    std::string value;
  };
  struct JobsNoValue {};
  struct InvalidArgument {
    std::string argument;
  };
  struct NoArguments {};
  struct BadToken {
    TokenErr error;
  };
  std::variant<File, JobsNaN, JobsNoValue, InvalidArgument, NoArguments, BadToken> value;
};

std::string text_of(const TokenErr& error);
std::string text_of(const ParseErr& error);

// Writes the parse-error line to standard error and the usage hint to standard output, then
// ends the process with status 1.
[[noreturn]] void report_parse_error(ParseErr error);

}  // namespace fanrun
