#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <thread>

#include "child_support.hpp"

namespace fanrun::test {
namespace {

using Lines = std::vector<std::string>;

TEST(PipeOutput, LineRules) {
  struct Case {
    std::string command;
    Lines lines;
  };
  const std::string long_line(100000, 'x');
  const Case cases[] = {
      {"true", Lines{"done"}},
      {"echo; echo", Lines{"out:", "out:", "done"}},
      {"printf 'a\\r\\nb\\r\\r\\nc\\r'", Lines{"out:a", "out:b\r", "out:c\r", "done"}},
      {"printf 'in\\rside\\nlast'", Lines{"out:in\rside", "out:last", "done"}},
      {"printf 'a\\r\\nb\\r\\r\\nc\\r' >&2", Lines{"err:a", "err:b\r", "err:c\r", "done"}},
      {"head -c 100000 /dev/zero | tr '\\0' x", Lines{"out:" + long_line, "done"}},
      {"head -c 100000 /dev/zero | tr '\\0' x; echo", Lines{"out:" + long_line, "done"}},
      // A carriage return and its line feed in different reads.
      {"head -c 8191 /dev/zero | tr '\\0' x; sleep 0.05; printf '\\r'; sleep 0.05; printf "
       "'\\nz\\n'",
       Lines{"out:" + std::string(8191, 'x'), "out:z", "done"}},
      {"echo e1 >&2; echo o1; echo e2 >&2; echo o2",
       Lines{"out:o1", "out:o2", "err:e1", "err:e2", "done"}},
      {"echo e1 >&2; exec >&-; sleep 0.1; echo e2 >&2; echo e3 >&2",
       Lines{"err:e1", "err:e2", "err:e3", "done"}},
  };
  for (const Case& c : cases) {
    Captured captured = capture(c.command);
    EXPECT_EQ(captured.lines, c.lines) << c.command;
    EXPECT_TRUE(captured.well_formed) << c.command;
  }
}

TEST(PipeOutput, QuietCapturesStandardErrorOnly) {
  Captured captured = capture("echo o1; echo e1 >&2; echo o2; echo e2 >&2", true, true);
  EXPECT_EQ(captured.lines, (Lines{"err:e1", "err:e2", "done"}));
  EXPECT_TRUE(captured.well_formed);
}

TEST(PipeOutput, InvalidUtf8IsReplacedAndCaptureGoesOn) {
  Captured captured = capture(
      "printf 'caf\\351\\n\\377\\376x\\n'; printf 'e\\200\\n' >&2; echo after; echo more >&2");
  EXPECT_EQ(captured.lines, (Lines{"out:caf\xEF\xBF\xBD", "out:\xEF\xBF\xBD\xEF\xBF\xBDx",
                                   "out:after", "err:e\xEF\xBF\xBD", "err:more", "done"}));
}

// A megabyte of standard error before standard output closes: far more than a pipe holds.
const char* const kFloodCommand =
    "head -c 1000000 /dev/zero | tr '\\0' x | fold -w 100 >&2; echo out";

Lines flood_lines() {
  Lines expected{"out:out"};
  for (int i = 0; i < 10000; ++i) expected.push_back("err:" + std::string(100, 'x'));
  expected.push_back("done");
  return expected;
}

TEST(PipeOutput, MegabyteOfStandardErrorBeforeStandardOutputEnds) {
  Captured captured = capture(kFloodCommand);
  EXPECT_TRUE(captured.lines == flood_lines()) << "got " << captured.lines.size() << " messages";
  EXPECT_TRUE(captured.well_formed);
}

extern "C" void ignore_signal(int) {}

TEST(PipeOutput, SignalsDuringCaptureLoseNothing) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll and read do see EINTR
  sigaction(SIGUSR1, &action, nullptr);

  Captured captured = within(30, [] {
    std::atomic<bool> done{false};
    pthread_t self = pthread_self();
    std::thread interrupter([&] {
      while (!done) {
        pthread_kill(self, SIGUSR1);
        usleep(200);
      }
    });
    auto child = command::get_command_output(kFloodCommand, true, false);
    Captured result;
    if (child) result = collect(*child, false);
    done = true;
    interrupter.join();
    return result;
  });
  EXPECT_TRUE(captured.lines == flood_lines()) << "got " << captured.lines.size() << " messages";
}

// A descriptor on which poll reports data and every read fails (EISDIR).
Fd failing_descriptor() { return Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(PipeOutput, ReadErrorOnStandardOutputDropsStandardError) {
  Captured captured = within(30, [] {
    auto child = command::get_command_output(
        "echo held >&2; head -c 1000000 /dev/zero >&2; echo late >&2", true, false);
    if (!child) return Captured{};
    child->out = failing_descriptor();
    // Standard error is still read to its end: the child finishes instead of blocking.
    return collect(*child, false);
  });
  EXPECT_EQ(captured.lines, (Lines{"done"}));
}

TEST(PipeOutput, ReadErrorOnStandardErrorKeepsStandardOutput) {
  Captured captured = within(30, [] {
    auto child = command::get_command_output("echo o1; sleep 0.1; echo o2", true, false);
    if (!child) return Captured{};
    child->err = failing_descriptor();
    return collect(*child, false);
  });
  EXPECT_EQ(captured.lines, (Lines{"out:o1", "out:o2", "done"}));
}

TEST(PipeOutput, GoneReceiverDoesNotStopTheDrain) {
  int status = within(30, [] {
    auto child = command::get_command_output(kFloodCommand, true, false);
    if (!child) return -1;
    auto [sender, receiver] = JobChannel::make();
    { auto gone = std::move(receiver); }
    pipe::output(*child, 1, "in", sender, false);
    auto waited = command::wait_for(*child);
    return waited ? *waited : -1;
  });
  EXPECT_EQ(status, 0);
}

TEST(PipeOutput, ChildThatWritesWithoutEndStaysWithinTheBound) {
  constexpr std::size_t bound = 64 << 10;
  struct Seen {
    std::size_t most = 0;   // the most bytes found in flight at once
    std::size_t total = 0;  // bytes received
  };
  Seen seen = within(60, [] {
    Seen result;
    // Started without a shell, so that the kill below reaches the writer itself.
    auto child = command::get_command_output("yes", false, false);
    if (!child) return result;
    auto [sender, receiver] = JobChannel::make(bound);
    std::thread capture([&, s = std::move(sender)] { pipe::output(*child, 0, "in", s, false); });
    std::deque<JobMessage> batch;
    for (int round = 0; round < 2000; ++round) {
      // Now and then the receiver stays away long enough for an unbounded channel to fill
      // with megabytes.
      if (round % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!receiver.receive_batch(batch, 0)) break;
      // The receiver has released all it took before: what it takes now is all in flight.
      std::size_t bytes = 0;
      for (const JobMessage& message : batch) bytes += message.bytes();
      batch.clear();
      result.most = std::max(result.most, bytes);
      result.total += bytes;
      receiver.release(bytes);
    }
    ::kill(child->pid, SIGKILL);
    { auto gone = std::move(receiver); }
    capture.join();
    (void)command::wait_for(*child);
    return result;
  });
  EXPECT_GT(seen.most, 0u);
  EXPECT_LE(seen.most, bound);
  // The capture kept going all along.
  EXPECT_GT(seen.total, 8 * bound);
}

}  // namespace
}  // namespace fanrun::test
