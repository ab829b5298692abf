/*
 * Checks Stream and Channel against real pipes, devices and threads. The Stream tests write
 * through the guard from lock() and read the pipe's other end to see what has really left the
 * buffer, or look at the recorded failure and the broken-pipe handler. The Channel tests end the
 * receiving side by letting the last sender go out of scope.
 */
#include "base/streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace fanrun {
namespace {

// A stream writing into a pipe whose other end the test reads without blocking.
class PipeStream : public ::testing::Test {
 protected:
  // Without O_NONBLOCK, drain() would hang on an empty pipe, because the write end is still open
  // in the test.
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Takes what the pipe holds at this moment and stops at EAGAIN or end of file. An empty result
  // means that nothing was written since the previous call.
  std::string drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  int fds_[2];
};

TEST_F(PipeStream, LineBufferPassesEverythingUpToTheLastLineFeed) {
  Stream out(fds_[1], true);
  auto guard = out.lock();
  EXPECT_TRUE(guard.write("abc"));
  EXPECT_EQ(drain(), "");
  // The held "abc" leaves together with "d\ne\n", while "f" waits behind the last line feed until
  // flush() sends it with the later "g".
  EXPECT_TRUE(guard.write("d\ne\nf"));
  EXPECT_EQ(drain(), "abcd\ne\n");
  EXPECT_TRUE(guard.write("g"));
  EXPECT_EQ(drain(), "");
  EXPECT_TRUE(guard.flush());
  EXPECT_EQ(drain(), "fg");
}

TEST_F(PipeStream, LongTextWithoutLineFeedIsNotHeldBeyondTheBuffer) {
  Stream out(fds_[1], true);
  auto guard = out.lock();
  std::string big(3000, 'x');
  EXPECT_TRUE(guard.write("ab"));
  // There is no line feed and no flush, so size alone must push the text out, with the held "ab"
  // still in front.
  EXPECT_TRUE(guard.write(big));
  EXPECT_EQ(drain(), "ab" + big);
}

TEST_F(PipeStream, UnbufferedStreamWritesAtOnce) {
  Stream err(fds_[1], false);
  EXPECT_TRUE(err.lock().write("partial"));
  EXPECT_EQ(drain(), "partial");
}

TEST_F(PipeStream, BufferedRestReachesTheDescriptorWhenTheStreamGoes) {
  {
    Stream out(fds_[1], true);
    // The guard is a temporary that ends with this statement, so the stream's own destruction has
    // to write the rest before the pipe is read.
    out.lock().write("tail");
  }
  EXPECT_EQ(drain(), "tail");
}

TEST(Stream, ClosedDescriptorCountsAsSuccessAndAClosedPipeAsFailure) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int closed = fds[1];
  close(fds[0]);
  close(fds[1]);
  Stream gone(closed, false);
  EXPECT_TRUE(gone.lock().write("x\n"));

  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // With no reader left and SIGPIPE ignored, the write fails with EPIPE instead of ending the test
  // process.
  close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  Stream broken(fds[1], false);
  EXPECT_FALSE(broken.lock().write("x\n"));
  close(fds[1]);
}

// Kept at namespace scope because a plain function can't capture a local; the test sets it back to
// zero for each case.
int broken_pipes = 0;
void count_broken_pipe() { ++broken_pipes; }

TEST(Stream, AFailedWriteIsRememberedOnceAndABrokenPipeGoesToItsHandler) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    int (*open)();  // the descriptor the stream writes to
    // What each write returns; a descriptor that isn't open still counts as success.
    bool written;
    // The errno the stream keeps. It is 0 for a broken pipe, which is reported through the handler
    // instead.
    int failure;
    int broken_pipes;  // handler calls after two writes
  };
  const std::vector<Case> cases = {
      // Far above any descriptor limit, so never open.
      {"closed descriptor", [] { return 1 << 30; }, true, 0, 0},
      {"pipe without a reader",
       [] {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0) return -1;
         ::close(fds[0]);
         return fds[1];
       },
       false, 0, 2},
      {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, false, ENOSPC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.open();
    ASSERT_NE(fd, -1);
    broken_pipes = 0;
    {
      // The inner scope destroys the stream before its descriptor is closed below.
      Stream stream(fd, false);
      stream.on_broken_pipe(count_broken_pipe);
      EXPECT_EQ(stream.take_failure_report(), 0);
      EXPECT_EQ(stream.lock().write("x\n"), c.written);
      EXPECT_EQ(stream.lock().write("y\n"), c.written);
      EXPECT_EQ(stream.failure(), c.failure);
      EXPECT_EQ(broken_pipes, c.broken_pipes);
      // Told once, however many writes failed.
      EXPECT_EQ(stream.take_failure_report(), c.failure);
      EXPECT_EQ(stream.take_failure_report(), 0);
      EXPECT_EQ(stream.failure(), c.failure);
    }
    ::close(fd);
  }
}

// Order is promised per sender only: messages of different threads may interleave, so next[t]
// holds the index expected from thread t. Eight threads with 10000 messages each make 80000.
TEST(Channel, ReceiverSeesEveryMessageOfEverySenderInSendOrder) {
  auto [sender, receiver] = Channel<std::pair<int, int>>::make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread owns a copy of the sender. The original is dropped before the loop below, since
    // receiving ends only when no sender is left.
    threads.emplace_back([t, s = sender] {
      for (int i = 0; i < 10000; ++i) s.send({t, i});
    });
  }
  { auto gone = std::move(sender); }
  std::vector<int> next(8, 0);
  std::deque<std::pair<int, int>> batch;
  std::size_t total = 0;
  while (receiver.receive_batch(batch)) {
    for (auto [t, i] : batch) {
      ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++);
      ++total;
    }
    batch.clear();
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, 80000u);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndReceiveEndsWithTheLastSender) {
  auto [sender, receiver] = Channel<int>::make();
  EXPECT_TRUE(sender.send(1));
  {
    // The end of one copy must not close the channel while the original sender still lives.
    auto copy = sender;
    EXPECT_TRUE(copy.send(2));
  }
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive(), std::nullopt);

  auto [s2, r2] = Channel<int>::make();
  { auto gone = std::move(r2); }
  EXPECT_FALSE(s2.send(3));
}

}  // namespace
}  // namespace fanrun
