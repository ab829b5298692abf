// The texts of the input-preparation errors and the two reports that print them.

#include "arguments/errors.hpp"

#include <cstdlib>
#include <string>
#include <variant>

namespace fanrun {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// "<what>: <quoted path>: <system error>".
std::string path_text(std::string_view what, const std::string& path, const SysError& error) {
  std::string text(what);
  text.append(": ").append(quote_path(path)).append(": ").append(error_text(error));
  return text;
}

}  // namespace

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

std::string text_of(const TokenErr& error) {
  return std::visit(
      Overloaded{
          [](const TokenErr::Io& e) {
            return "unable to obtain Nth input: " + error_text(e.error);
          },
          [](const TokenErr::OutOfBounds&) { return std::string("input token out of bounds"); },
      },
      error.value);
}

std::string text_of(const ParseErr& error) {
  return std::visit(
      Overloaded{
          [](const ParseErr::File& e) { return text_of(e.error); },
          [](const ParseErr::JobsNaN& e) {
            return "jobs parameter, '" + e.value + "', is not a number.";
          },
          [](const ParseErr::JobsNoValue&) {
            return std::string("no jobs parameter was defined.");
          },
          [](const ParseErr::InvalidArgument& e) { return "invalid argument: " + e.argument; },
          [](const ParseErr::NoArguments&) {
            return std::string("no input arguments were given.");
          },
          [](const ParseErr::BadToken& e) { return text_of(e.error); },
      },
      error.value);
}

void report_init_error(FileErr error, Stream::Guard& stderr_guard) {
  // No line feed: what standard error shows next continues on this line.
  stderr_guard.write("fanrun: initialization error: I/O error: " + text_of(error));
}

void report_parse_error(ParseErr error) {
  // Standard error before standard output: no other thread exists yet, so this order is safe.
  Stream::Guard err = standard_error().lock();
  Stream::Guard out = standard_output().lock();
  err.write("fanrun: parsing error: " + text_of(error) + "\n");
  out.write("For help on command-line usage, execute `fanrun -h`\n");
  // Both locks stay held: no destructor may run and try to take them again.
  std::_Exit(1);
}

}  // namespace fanrun
