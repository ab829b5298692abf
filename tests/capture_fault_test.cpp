// A capture that gives up on its streams closes them, so a child that keeps writing ends
// instead of blocking for ever on a full pipe (and its worker with it).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include "child_support.hpp"
#include "execution/command.hpp"
#include "execution/pipe.hpp"

namespace fanrun::test {
namespace {

TEST(CaptureFault, AFailedPollClosesTheReadEndsAndTheChildEnds) {
#if defined(__SANITIZE_ADDRESS__)
  // Its runtime needs descriptors of its own to check memory, and reports errors without them.
  GTEST_SKIP() << "the sanitizer runtime cannot work under a descriptor limit of one";
#endif
  Captured captured = within(30, [] {
    auto child = command::get_command_output("yes", true, false);
    if (!child) {
      ADD_FAILURE() << "start failed: " << error_text(child.error());
      return Captured{};
    }
    // poll refuses more descriptors than the descriptor limit: the capture's first poll fails.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit one = old;
    one.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NOFILE, &one) != 0) {
      ADD_FAILURE() << "cannot lower the descriptor limit";
      return Captured{};
    }
    auto [sender, receiver] = JobChannel::make(std::size_t{1} << 20);
    pipe::output(*child, 7, "the input", sender, false);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(child->out) << "standard output is still open";
    EXPECT_FALSE(child->err) << "standard error is still open";
    Captured result;
    // With its pipe closed the endless writer dies of SIGPIPE; left open, this wait would hang.
    auto status = command::wait_for(*child);
    result.status = status ? *status : -1;
    for (JobMessage& message : receiver.drain()) {
      if (std::holds_alternative<JobMessage::Completed>(message.value)) {
        result.lines.push_back("done");
      } else {
        result.lines.push_back("line");
      }
    }
    return result;
  });
  EXPECT_EQ(captured.lines, std::vector<std::string>{"done"});
}

}  // namespace
}  // namespace fanrun::test
