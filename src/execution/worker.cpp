// Placeholder until this module is built.
#include "execution/worker.hpp"
namespace fanrun {
std::string build_command(const std::vector<Token>&, std::string_view input, std::string_view, std::string_view) { return std::string(input); }
void template_worker(WorkerContext) {}
void commands_worker(WorkerContext) {}
}  // namespace fanrun
