// The texts of the parse errors and the parse-error report.

#include "arguments/errors.hpp"

#include <cstdlib>
#include <string>
#include <variant>

#include "base/overloaded.hpp"
#include "base/streams.hpp"

namespace fanrun {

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
