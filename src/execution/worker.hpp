#pragma once
// The worker threads: take an input, build its command, run its child, report its output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arguments/token.hpp"
#include "execution/execute.hpp"
#include "execution/pipe.hpp"

namespace fanrun {

struct WorkerContext {
  std::uint64_t slot = 0;  // template form only
  std::uint64_t ninputs = 0;
  bool grouped = true;
  bool inputs_are_commands = false;
  bool uses_shell = true;
  bool quiet = false;
  bool verbose = false;
  std::vector<Token> tokens;  // template form only
  SharedIteratorHandle iterator;
  JobSender sender;
};

// The command text for one input: the tokens filled in, plus a space and the input when no
// token is a placeholder.
std::string build_command(const std::vector<Token>& tokens, std::string_view input,
                          std::string_view job_id, std::string_view slot);

void template_worker(WorkerContext context);
void commands_worker(WorkerContext context);

}  // namespace fanrun
