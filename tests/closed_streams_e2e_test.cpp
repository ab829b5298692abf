// The program started with its standard streams closed: nothing it opens may take their
// numbers, or lines meant for them would land in its data files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace fanrun::test {
namespace {

TEST(ClosedStreams, RecordsStayExactWhenStandardOutputAndErrorStartClosed) {
  TempDir home;
  std::vector<std::string> argv{"sh", "-c", R"("$0" -n -j8 "$@" >&- 2>&-; echo $? >"$HOME/status")",
                                fanrun_binary(), ":::"};
  std::string processed, errors;
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    if (i % 3 == 0) {
      std::string input = "no-such-program-" + n;
      argv.push_back(input);
      errors += n + ": " + input + ": No such file or directory (os error 2)\n";
    } else {
      std::string input = "sh -c \"echo out" + n + "; echo err" + n + " >&2\"";
      argv.push_back(input);
      processed += input + "\n";
      errors += n + ": " + input + ": err" + n + "\n";
    }
  }
  RunOptions options;
  options.home = home.str();
  auto r = run_command(argv, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(home.path() / "status"), "1\n");
  EXPECT_EQ(read_file(home.data_dir() / "processed"), processed);
  EXPECT_EQ(read_file(home.data_dir() / "errors"), errors);
}

TEST(ClosedStreams, ChildrenOfAnUngroupedRunGetAUsableStandardOutput) {
  TempDir home;
  RunOptions options;
  options.home = home.str();
  // With descriptor 1 closed the child would otherwise inherit whatever file took its number.
  auto r = run_command({"sh", "-c", R"("$0" -u ::: 'echo hi || echo failed >&2' >&-)",
                        fanrun_binary()},
                       options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace fanrun::test
