// Grouped output of whole runs with both streams in one pipe: the same bytes as the jobs run
// one after another, each job's standard output before its standard error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace fanrun::test {
namespace {

// Job N writes a mix chosen by N: standard-output and standard-error lines interleaved, lines
// longer than a read, lines written in pieces with pauses between them, and bursts of short
// lines that reach the pipe in blocks which cut lines anywhere.
const char* const kMixedJob = R"(n=$1
i=0
while [ $i -lt $((n % 4 + 1)) ]; do
  echo "out $n.$i"
  echo "err $n.$i" >&2
  i=$((i + 1))
done
if [ $((n % 3)) = 0 ]; then
  head -c 20000 /dev/zero | tr '\0' a; sleep 0.01; printf 'b'; sleep 0.01; echo c
fi
if [ $((n % 4)) = 1 ]; then
  head -c 30000 /dev/zero | tr '\0' e >&2; sleep 0.01; echo ' end' >&2
fi
if [ $((n % 5)) = 2 ]; then seq 3000; seq 2000 >&2; fi
printf 'part'; sleep 0.01; printf 'ed %s\n' "$n"
echo "last $n" >&2
)";

TEST(GroupedOutput, BothStreamsInOnePipeEqualTheJobsRunOneAfterAnother) {
  TempDir dir;
  const std::string script = (dir.path() / "mixed.sh").string();
  write_file(script, kMixedJob);
  constexpr int jobs = 24;

  std::string expected;
  std::string records;
  std::string inputs;
  for (int n = 0; n < jobs; ++n) {
    RunResult alone = run_command({"sh", script, std::to_string(n)});
    ASSERT_EQ(alone.status, 0);
    expected += alone.out + alone.err;
    std::size_t pos = 0;
    while (pos < alone.err.size()) {
      std::size_t lf = alone.err.find('\n', pos);
      records +=
          std::to_string(n) + ": " + std::to_string(n) + ": " + alone.err.substr(pos, lf + 1 - pos);
      pos = lf + 1;
    }
    inputs += ' ';
    inputs += std::to_string(n);
  }
  expected += "fanrun: encountered errors during processing:\n" + records;

  TempDir home;
  RunOptions options;
  options.home = home.str();
  options.timeout_seconds = 60;
  for (const char* slots : {"-j1", "-j4", "-j24"}) {
    RunResult r = run_command(
        {"sh", "-c",
         "\"$0\" " + std::string(slots) + " 'sh " + script + " {}' :::" + inputs + " 2>&1",
         fanrun_binary()},
        options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.out == expected)
        << slots << ": " << r.out.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(r.err, "") << slots;
    EXPECT_EQ(r.status, 1) << slots;
    EXPECT_TRUE(read_file(home.data_dir() / "errors") == records) << slots;
  }
}

TEST(GroupedOutput, LaterJobsFarPastTheChannelBoundNeverStallTheJobWhoseTurnItIs) {
  // Each later job writes more than the channel holds before the first job writes anything;
  // the first job then writes as much again.
  TempDir home;
  RunOptions options;
  options.home = home.str();
  options.timeout_seconds = 120;
  RunResult r = run_command({"sh", "-c",
                             "\"$0\" -j3 ::: 'sleep 0.5; seq 2000000' 'seq 1000000' 'seq 1000000 "
                             ">&2' 2>/dev/null | cksum",
                             fanrun_binary()},
                            options);
  RunResult expected = run_command({"sh", "-c", "{ seq 2000000; seq 1000000; } | cksum"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace fanrun::test
