/*
 * Tests the child-process helper itself: a short shell child must give back separate streams and
 * its exit status, and a long sleeper must be killed at its deadline.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace fanrun::test {
namespace {

TEST(Harness, RunsAChildAndCollectsItsStreams) {
  auto r = run_command({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(Harness, KillsAChildThatOutlivesItsTimeout) {
  RunOptions options;
  options.timeout_seconds = 0.3;
  auto r = run_command({"sleep", "10"}, options);
  EXPECT_TRUE(r.timed_out);
}

}  // namespace
}  // namespace fanrun::test
