#pragma once
// The error values of input preparation, the text of a system error and the quoted form of a
// path. Messages are made here and printed by the two reports that main calls.

#include <string>
#include <string_view>
#include <variant>

#include "execution/streams.hpp"

namespace fanrun {

// The system's I/O error: an error number of the C library, or a fixed description without one.
struct SysError {
  int code = 0;                       // errno; 0 for an I/O-layer error
  const char* description = nullptr;  // the fixed text when code is 0

  static SysError from_errno(int code) { return SysError{code, nullptr}; }
  static SysError last();  // from the current errno
  static SysError invalid_utf8() { return SysError{0, "stream did not contain valid UTF-8"}; }
  static SysError nul_byte() { return SysError{0, "nul byte found in provided data"}; }
  // A no-shell command with no program in it.
  static SysError empty_command() { return SysError{0, "empty command"}; }
  friend bool operator==(const SysError& a, const SysError& b);
};

// "<strerror_r text> (os error N)", or the fixed description alone.
std::string error_text(const SysError& error);

// The path in double quotes, invalid UTF-8 shown as U+FFFD, special characters escaped.
std::string quote_path(std::string_view path);

struct FileErr {
  struct CreateDirectory { std::string path; SysError error; };
  struct ReadDirectory { std::string path; SysError error; };
  struct CreateFile { std::string path; SysError error; };
  struct Open { std::string path; SysError error; };
  struct Read { std::string path; SysError error; };
  struct Remove { std::string path; SysError error; };
  struct Path {};
  struct Write { std::string path; SysError error; };
  std::variant<CreateDirectory, ReadDirectory, CreateFile, Open, Read, Remove, Path, Write> value;
};

struct TokenErr {
  struct Io { SysError error; };
  struct OutOfBounds {};
  std::variant<Io, OutOfBounds> value;
};

struct ParseErr {
  struct File { FileErr error; };
  struct JobsNaN { std::string value; };
  struct JobsNoValue {};
  struct InvalidArgument { std::string argument; };
  struct NoArguments {};
  struct BadToken { TokenErr error; };
  std::variant<File, JobsNaN, JobsNoValue, InvalidArgument, NoArguments, BadToken> value;
};

std::string text_of(const FileErr& error);
std::string text_of(const TokenErr& error);
std::string text_of(const ParseErr& error);

// Writes "fanrun: initialization error: I/O error: " and the text, with no line feed.
// The caller holds the standard-error lock and passes its guard.
void report_init_error(FileErr error, Stream::Guard& stderr_guard);

// Writes the parse-error line to standard error and the usage hint to standard output, then
// ends the process with status 1.
[[noreturn]] void report_parse_error(ParseErr error);

}  // namespace fanrun
