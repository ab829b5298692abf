// Placeholder until this module is built.
#include "execution/threads.hpp"
namespace fanrun {
std::uint64_t JobMessage::job_id() const {
  return std::visit([](const auto& m) -> std::uint64_t {
    if constexpr (requires { m.output; }) return m.output.job_id; else return m.job_id;
  }, value);
}
void Pipe::print_message(std::uint64_t, DiskBufferWriter&, Stream&, Stream&) const {}
namespace threads {
void receive_messages(JobReceiver, Args) {}
}  // namespace threads
}  // namespace fanrun
