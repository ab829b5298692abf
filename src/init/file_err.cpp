// The texts of the data-file errors and the initialization-error report.

#include "init/file_err.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "base/overloaded.hpp"
#include "base/quote.hpp"

namespace fanrun {
namespace {

// "<what>: <quoted path>: <system error>".
std::string path_text(std::string_view what, const std::string& path, const SysError& error) {
  // Starts from an owning copy of `what`, so the result borrows nothing from the error. Only the
  // path goes through quote_path; the separators stay outside it.
  std::string text(what);
  text.append(": ").append(quote_path(path)).append(": ").append(error_text(error));
  return text;
}

}  // namespace

// Picks the wording by the alternative the variant holds. std::visit needs a match for each one,
// so an alternative added to FileErr::value without a lambda here stops the build. FileErr::Path
// carries neither a path nor a system error, hence its fixed text.
std::string text_of(const FileErr& error) {
  return std::visit(
      Overloaded{
          [](const FileErr::CreateDirectory& e) {
            return path_text("unable to create directory", e.path, e.error);
          },
          [](const FileErr::ReadDirectory& e) {
            return path_text("unable to read directory", e.path, e.error);
          },
          [](const FileErr::CreateFile& e) {
            return path_text("unable to create file", e.path, e.error);
          },
          [](const FileErr::Open& e) { return path_text("unable to open file", e.path, e.error); },
          [](const FileErr::Read& e) { return path_text("unable to read file", e.path, e.error); },
          [](const FileErr::Remove& e) {
            return path_text("unable to remove file", e.path, e.error);
          },
          [](const FileErr::Path&) { return std::string("unable to obtain input paths"); },
          [](const FileErr::Write& e) {
            return path_text("unable to write to file", e.path, e.error);
          },
      },
      error.value);
}

// Builds the whole message first and hands it over in one write. It then returns normally:
// run_program goes on to parse the arguments afterwards.
void report_init_error(FileErr error, Stream::Guard& stderr_guard) {
  // No line feed: what standard error shows next continues on this line.
  stderr_guard.write("fanrun: initialization error: I/O error: " + text_of(error));
}

}  // namespace fanrun
