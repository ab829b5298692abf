// The collector on the main thread of the test: a real channel, messages sent from a thread,
// the process's own descriptors 1 and 2 captured in files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arguments/args.hpp"
#include "base/fd.hpp"
#include "base/streams.hpp"
#include "execution/pipe.hpp"
#include "execution/threads.hpp"
#include "home_env.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

// A message of whole lines: `text` gets its line feed here.
JobMessage out_line(std::uint64_t job, std::string text) {
  return {JobMessage::Processing{JobOutput{job, Pipe{Pipe::Stdout{std::move(text) + "\n"}}}}};
}
JobMessage err_line(std::uint64_t job, std::string input, std::string text) {
  return {JobMessage::Processing{
      JobOutput{job, Pipe{Pipe::Stderr{std::move(input), std::move(text) + "\n"}}}}};
}
JobMessage completed(std::uint64_t job, std::string input) {
  return {JobMessage::Completed{job, std::move(input)}};
}
JobMessage failed(std::uint64_t job, std::string message) {
  return {JobMessage::Failed{job, std::move(message)}};
}

// HOME points at a fresh directory holding an empty data directory for the whole test.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.data_dir());
    for (const char* name : {"errors", "unprocessed", "processed"}) write_file(data(name), "");
  }

  std::filesystem::path data(const char* name) const { return home_.data_dir() / name; }

  struct Captured {
    std::string out;
    std::string err;
  };

  // Runs the collector while `send` runs on a thread of its own with the only sender; the
  // channel's last sender goes when `send` returns. Descriptors 1 and 2 go to files meanwhile.
  Captured collect(std::uint64_t ninputs, std::function<void(const JobSender&)> send) {
    auto [sender, receiver] = JobChannel::make();
    Args args;
    args.ninputs = ninputs;
    args.ncores = 4;

    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = ::dup(1);
    int saved_err = ::dup(2);
    redirect(1, out_path());
    redirect(2, err_path());

    std::thread sending([s = std::move(sender), send = std::move(send)] { send(s); });
    threads::receive_messages(std::move(receiver), std::move(args));
    sending.join();

    standard_output().lock().flush();
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    return {read_file(out_path()), read_file(err_path())};
  }

  // Waits until the captured standard output holds `text`: proof that a line went out before
  // the next message was sent.
  bool wait_for_output(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(out_path()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::filesystem::path home_path() const { return home_.path(); }
  std::filesystem::path out_path() const { return home_.path() / "stdout"; }
  std::filesystem::path err_path() const { return home_.path() / "stderr"; }

 private:
  static void redirect(int target, const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }

  TempDir home_;
  test::HomeEnv home_env_{home_.str()};
};

TEST_F(CollectorTest, RestoresJobOrderFromOutOfOrderMessages) {
  bool printed_at_once = false;
  auto r = collect(3, [&](const JobSender& s) {
    s.send(out_line(1, "b-out"));
    s.send(out_line(0, "a-out"));
    // The line of the job whose turn it is goes out before that job ends.
    printed_at_once = wait_for_output("a-out\n");
    s.send(completed(1, "b"));
    s.send(err_line(2, "c", "c-err"));
    s.send(completed(0, "a"));
    s.send(completed(2, "c"));
  });
  EXPECT_TRUE(printed_at_once);
  EXPECT_EQ(r.out, "a-out\nb-out\n");
  EXPECT_EQ(r.err, "c-err\n");
  EXPECT_EQ(read_file(data("processed")), "a\nb\nc\n");
  EXPECT_EQ(read_file(data("errors")), "2: c: c-err\n");
}

TEST_F(CollectorTest, NoInputsReceivesNothingAndCreatesTheRecords) {
  std::filesystem::remove(data("processed"));
  auto r = collect(0, [](const JobSender&) {});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(data("processed")));
  EXPECT_EQ(read_file(data("processed")), "");
  EXPECT_EQ(read_file(data("errors")), "");
}

TEST_F(CollectorTest, FailedStartLandsBetweenItsNeighboursRecords) {
  auto r = collect(3, [](const JobSender& s) {
    s.send(err_line(2, "c", "e2"));
    s.send(completed(2, "c"));
    s.send(failed(1, "1: b: I/O error: No such file or directory (os error 2)\n"));
    s.send(out_line(0, "o0"));
    s.send(err_line(0, "a: x", "e0"));
    s.send(completed(0, "a: x"));
  });
  EXPECT_EQ(r.out, "o0\n");
  EXPECT_EQ(r.err, "e0\ne2\n");
  EXPECT_EQ(read_file(data("processed")), "a: x\nc\n");
  EXPECT_EQ(read_file(data("errors")),
            "0: a: x: e0\n"
            "1: b: I/O error: No such file or directory (os error 2)\n"
            "2: c: e2\n");
}

TEST_F(CollectorTest, FirstJobLastWithTwentyThousandLaterJobsHeldBack) {
  constexpr std::uint64_t later = 20000;
  std::string expected_out = "first\n";
  std::string expected_err;
  std::string expected_processed = "0\n";
  for (std::uint64_t j = 1; j <= later; ++j) {
    expected_out += "line " + std::to_string(j) + "\n";
    expected_err += "e" + std::to_string(j) + "\n";
    expected_processed += std::to_string(j) + "\n";
  }
  // The collector itself, on streams of its own, so that its count of work can be read.
  const auto out_file = home_path() / "out";
  const auto err_file = home_path() / "err";
  Fd out_fd(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd err_fd(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::uint64_t messages = 0;
  std::uint64_t examined = 0;
  {
    Stream out(out_fd.get(), true);
    Stream err(err_fd.get(), false);
    threads::Collector collector(out, err);
    auto take = [&](JobMessage message) {
      ++messages;
      collector.take(std::move(message));
    };
    for (std::uint64_t j = later; j >= 1; --j) {
      take(out_line(j, "line " + std::to_string(j)));
      take(err_line(j, std::to_string(j), "e" + std::to_string(j)));
      take(completed(j, std::to_string(j)));
    }
    take(out_line(0, "first"));
    EXPECT_EQ(collector.counter(), 0u);
    take(completed(0, "0"));
    EXPECT_EQ(collector.counter(), later + 1);
    collector.finish();
    examined = collector.examined();
  }
  EXPECT_EQ(read_file(out_file), expected_out);
  EXPECT_EQ(read_file(err_file), expected_err);
  EXPECT_EQ(read_file(data("processed")), expected_processed);
  // Each message once, each held-back job once more: a search through everything held back
  // after every message would count thousands of times more.
  EXPECT_LE(examined, messages + later);
}

TEST_F(CollectorTest, SendersGoneEarlyStillPrintsLaterJobsInOrder) {
  // Job 0 never reports (its worker died); job 3 never completed.
  auto r = collect(5, [](const JobSender& s) {
    s.send(out_line(3, "three"));
    s.send(err_line(2, "c", "two-err"));
    s.send(out_line(1, "one"));
    s.send(completed(2, "c"));
    s.send(completed(1, "b"));
    s.send(failed(4, "4: e: gone\n"));
  });
  EXPECT_EQ(r.out, "one\nthree\n");
  EXPECT_EQ(r.err, "two-err\n");
  EXPECT_EQ(read_file(data("processed")), "b\nc\n");
  EXPECT_EQ(read_file(data("errors")), "2: c: two-err\n4: e: gone\n");
}

TEST_F(CollectorTest, ErrorsRemovedDuringTheRunIsMadeAgainByTheNextAppend) {
  const std::string long_line(9000, 'x');
  auto r = collect(2, [&](const JobSender& s) {
    s.send(out_line(0, "before"));
    EXPECT_TRUE(wait_for_output("before\n"));
    std::filesystem::remove(data("errors"));
    // Longer than the writer's buffer, so its record has to reach the file at once.
    s.send(err_line(0, "a", long_line));
    s.send(completed(0, "a"));
    s.send(out_line(1, "after"));
    s.send(completed(1, "b"));
  });
  EXPECT_EQ(r.out, "before\nafter\n");
  EXPECT_EQ(r.err, long_line + "\n");
  EXPECT_EQ(read_file(data("processed")), "a\nb\n");
  EXPECT_EQ(read_file(data("errors")), "0: a: " + long_line + "\n");
}

TEST_F(CollectorTest, ARecordThatFailsInsideAMessageIsReportedRightAfterItsLine) {
  const std::string long_line(9000, 'x');
  auto r = collect(2, [&](const JobSender& s) {
    s.send(out_line(0, "before"));
    EXPECT_TRUE(wait_for_output("before\n"));
    // Nothing can be appended to a directory in the file's place.
    std::filesystem::remove(data("errors"));
    std::filesystem::create_directory(data("errors"));
    // Messages of three lines; the record of the long one has to reach the file at once. The
    // second is held back until its turn.
    s.send(err_line(0, "a", "e1\n" + long_line + "\ne3"));
    s.send(err_line(1, "b", "f1\n" + long_line + "\nf3"));
    s.send(completed(1, "b"));
    s.send(completed(0, "a"));
  });
  const std::string report = "fanrun: I/O error: Is a directory (os error 21)";
  EXPECT_EQ(r.out, "before\n");
  // The last report is the final flush's.
  EXPECT_EQ(r.err, "e1\n" + long_line + "\n" + report + "e3\n" + "f1\n" + long_line + "\n" +
                       report + "f3\n" + report);
  EXPECT_EQ(read_file(data("processed")), "a\nb\n");
}

TEST_F(CollectorTest, ErrorsWriterThatCannotBeMadeStillPrintsEveryLine) {
  std::filesystem::remove(data("errors"));
  std::filesystem::create_directory(data("errors"));
  auto r = collect(2, [](const JobSender& s) {
    s.send(err_line(1, "b", "late"));
    s.send(completed(1, "b"));
    s.send(failed(0, "0: a: no\n"));
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fanrun: I/O error: Is a directory (os error 21)late\n");
  EXPECT_EQ(read_file(data("processed")), "b\n");
}

}  // namespace
}  // namespace fanrun::test
