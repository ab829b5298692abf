#pragma once
// The run configuration and the parsing of the command line into a run.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "arguments/errors.hpp"
#include "arguments/iterator.hpp"
#include "arguments/token.hpp"

namespace fanrun {

struct Args {
  bool grouped = true;
  bool inputs_are_commands = false;
  bool uses_shell = true;
  bool quiet = false;
  bool verbose = false;
  std::uint64_t ncores = 0;  // main sets the online CPU count before parsing
  std::vector<Token> tokens;
  std::uint64_t ninputs = 0;

  // `argv` is the whole argument list, the program name first. Fills this record, writes
  // every input to "unprocessed" and returns the iterator over them. The help, version and
  // CPU-count options end the process with status 0 from inside this call.
  std::expected<InputIterator, ParseErr> parse(std::span<const char* const> argv);
};

}  // namespace fanrun
