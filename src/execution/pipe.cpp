// Placeholder until this module is built.
#include "execution/pipe.hpp"
namespace fanrun::pipe {
void output(Child&, std::uint64_t job_id, std::string input, const JobSender& sender, bool) {
  sender.send(JobMessage{JobMessage::Completed{job_id, std::move(input)}});
}
}  // namespace fanrun::pipe
