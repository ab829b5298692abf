// Placeholder until this module is built.
#include "arguments/args.hpp"
#include "arguments/jobs.hpp"
namespace fanrun {
std::uint64_t online_cpu_count() { return 1; }
namespace jobs {
std::expected<std::uint64_t, ParseErr> parse(std::string_view) { return 1; }
}  // namespace jobs
}  // namespace fanrun
