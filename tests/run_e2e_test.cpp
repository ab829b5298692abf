// Whole runs of the built program: a temporary HOME, real children, exact streams, records and
// exit status.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "other_user.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

// One run of the program with a home directory of its own.
struct Fanrun {
  // Each Fanrun owns its home, so a case that makes a new one starts without records from the case
  // before. The records are read from here after run() or shell() has returned.
  TempDir home;
  // The EXPECT on the timeout marks the test as failed but doesn't stop it: the result still goes
  // back, and the caller's checks then show how far the run got.
  RunResult run(const std::vector<std::string>& args,
                std::optional<std::string> stdin_data = std::nullopt, double timeout = 30) {
    RunOptions options;
    options.home = home.str();
    options.stdin_data = std::move(stdin_data);
    options.timeout_seconds = timeout;
    RunResult result = run_fanrun(args, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }
  // The shell sees the program as "$0", so a pipeline or a redirection can follow it.
  RunResult shell(const std::string& script, double timeout = 30) {
    RunOptions options;
    options.home = home.str();
    options.timeout_seconds = timeout;
    RunResult result = run_command({"sh", "-c", script, fanrun_binary()}, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }
  std::string processed() const { return read_file(home.data_dir() / "processed"); }
  std::string errors() const { return read_file(home.data_dir() / "errors"); }
};

TEST(Run, OutputFollowsInputOrderWhateverFinishesFirst) {
  Fanrun f;
  // With three slots the jobs overlap: b ends at once, c after 0.2 s and a after 0.4 s. Output
  // printed in the order of finishing would put b-out before a-out.
  auto r = f.run({"-j3",
                  "case {} in a) sleep 0.4; echo a-out;; b) echo b-out;; "
                  "c) sleep 0.2; echo c-err >&2;; esac",
                  ":::", "a", "b", "c"});
  EXPECT_EQ(r.out, "a-out\nb-out\n");
  // The child's line comes through first, then the report repeats it as a record with the job's
  // number, counted from 0, and its input. The commands here exit with 0, so it is the text on
  // standard error that makes the status 1. Job c still counts as processed.
  EXPECT_EQ(r.err, "c-err\n" + errors_report("2: c: c-err\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(f.processed(), "a\nb\nc\n");
  EXPECT_EQ(f.errors(), "2: c: c-err\n");
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};

TEST(Run, BuildsEachCommandFromTheTemplate) {
  // The input is appended only when the template holds no placeholder, and "{#}" or "{%}" counts
  // as one: "echo {#}" prints 0, not "0 a". An empty input still makes a job, so "echo x{}y" gives
  // "xy".
  const std::vector<CommandCase> cases = {
      {"input placeholder", {"echo {}", ":::", "a b"}, "a b\n"},
      {"input appended to literal words", {"echo", ":::", "x"}, "x\n"},
      {"words joined by spaces", {"echo", "one", ":::", "x"}, "one x\n"},
      {"job id counts from 0", {"echo {#}", ":::", "a", "b"}, "0\n1\n"},
      {"slot of the only worker", {"-j1", "echo {%}", ":::", "a", "b", "c"}, "1\n1\n1\n"},
      {"empty input", {"echo x{}y", ":::", ""}, "xy\n"},
      {"input run as the command, nothing appended", {":::", "echo hi", "true"}, "hi\n"},
      {"no shell: the command is split, not interpreted",
       {"-n", "echo $HOME", ":::", "x"},
       "$HOME x\n"},
      {"quiet grouped", {"-q", "echo {}", ":::", "x"}, ""},
  };
  for (const auto& c : cases) {
    Fanrun f;
    auto r = f.run(c.args);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

TEST(Run, StandardInputWithoutTemplateRunsEachLineAsACommand) {
  Fanrun f;
  // An empty template: each command is a space and the line.
  auto r = f.run({"-j1"}, "echo one\necho two\n");
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_EQ(r.status, 0);
  // The record is the line as it was read, without the space that the empty template puts before
  // it.
  EXPECT_EQ(f.processed(), "echo one\necho two\n");
}

TEST(Run, SlotsNumberTheWorkersFromOne) {
  Fanrun f;
  // The sleep keeps a slot busy long enough for the others to take jobs too. Which worker gets
  // which input depends on timing, so the test checks only that each number lies between 1 and 3.
  auto r = f.run({"-j3", "sleep 0.1; echo {%}", ":::", "a", "b", "c", "d", "e", "f"});
  EXPECT_EQ(r.status, 0);
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& line : lines) EXPECT_TRUE(line == "1" || line == "2" || line == "3") << line;
}

TEST(Run, StartFailureIsReportedAndRecordedGroupedOrNot) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;    // the worker's line on standard error
    std::string record;  // the line in "errors"
  };
  // The two cases differ in what the message names. A missing template program gives a plain "I/O
  // error", while an input run as the command is named itself, and its record then doesn't repeat
  // "I/O error".
  const std::vector<Case> cases = {
      {"template command",
       {"-n", "fanrun-missing-program", ":::", "a"},
       "fanrun: command error: I/O error: " + enoent_text + "\n",
       "0: a: I/O error: " + enoent_text + "\n"},
      {"input run as command",
       {"-n", ":::", "fanrun-missing-program"},
       "fanrun: command error: fanrun-missing-program: " + enoent_text + "\n",
       "0: fanrun-missing-program: " + enoent_text + "\n"},
  };
  for (const Case& c : cases) {
    for (bool grouped : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (grouped ? ", grouped" : ", ungrouped"));
      Fanrun f;
      std::vector<std::string> args = c.args;
      // The option has to go to the front: behind ":::" it would be taken as one more input.
      if (!grouped) args.insert(args.begin(), "-u");
      auto r = f.run(args);
      EXPECT_EQ(r.out, "");
      // Ungrouped runs record the failure as well, so both end with the report and status 1.
      EXPECT_EQ(r.err, c.line + errors_report(c.record));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(f.errors(), c.record);
      // A job whose command never started is left out of "processed", grouped or not.
      EXPECT_EQ(f.processed(), "");
    }
  }
}

TEST(Run, UngroupedStartFailuresAreRecordedInJobOrder) {
  Fanrun f;
  auto r = f.run({"-u", "-n", "-j3", ":::", "missing-fanrun-a", "echo ok", "missing-fanrun-c",
                  "missing-fanrun-d"});
  EXPECT_EQ(r.out, "ok\n");
  const std::string records = "0: missing-fanrun-a: " + enoent_text + "\n" +
                              "2: missing-fanrun-c: " + enoent_text + "\n" +
                              "3: missing-fanrun-d: " + enoent_text + "\n";
  EXPECT_EQ(f.errors(), records);
  // Three workers write their own error lines in whatever order they fail, so only the report at
  // the end has a fixed place and text.
  EXPECT_TRUE(r.err.ends_with(errors_report(records))) << r.err;
  EXPECT_EQ(r.status, 1);
  // Even "echo ok", which did start, is missing here, because an ungrouped run records only
  // failures to start. The same job leaves the gap at number 1 in the records above.
  EXPECT_EQ(f.processed(), "");
}

TEST(Run, StartFailureLandsBetweenItsNeighboursRecords) {
  Fanrun f;
  // Job 1 fails at once while job 0 still sleeps for 0.3 s, so its record has to be held back
  // until job 0's has been written.
  auto r = f.run({"-n", "-j3", ":::", "sh -c \"sleep 0.3; echo e0 >&2\"", "missing-fanrun",
                  "sh -c \"echo e2 >&2\""});
  const std::string records =
      "0: sh -c \"sleep 0.3; echo e0 >&2\": e0\n"
      "1: missing-fanrun: " +
      enoent_text + "\n" + "2: sh -c \"echo e2 >&2\": e2\n";
  EXPECT_EQ(f.errors(), records);
  EXPECT_EQ(f.processed(), "sh -c \"sleep 0.3; echo e0 >&2\"\nsh -c \"echo e2 >&2\"\n");
  // The start error is the worker's own line; the children's lines come in job order.
  EXPECT_EQ(r.err, "fanrun: command error: missing-fanrun: " + enoent_text + "\ne0\ne2\n" +
                       errors_report(records));
  EXPECT_EQ(r.status, 1);
}

TEST(Run, VerboseLinesFrameEveryJob) {
  Fanrun f;
  // Ungrouped with one slot: every line comes in a fixed order. No shell, so that the quote
  // reaches echo as it is.
  auto r = f.run({"-v", "-u", "-n", "-j1", "echo", ":::", "a", "it's"});
  // The input is shown between quotes just as it is, with its own quote not escaped. The second
  // space before "completed" lines it up with "processing".
  EXPECT_EQ(r.out,
            "fanrun: processing 2 inputs on 1 threads\n"
            "fanrun: processing task #0 of 2: 'a'\n"
            "a\n"
            "fanrun:  completed task #0 of 2: 'a'\n"
            "fanrun: processing task #1 of 2: 'it's'\n"
            "it's\n"
            "fanrun:  completed task #1 of 2: 'it's'\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Run, VerboseGroupedRunStartsWithTheStartLine) {
  Fanrun f;
  auto r = f.run({"-v", "-q", "-j2", "echo", ":::", "a", "b", "c"});
  auto lines = lines_of(r.out);
  // Seven lines are the start line and two for each of three jobs. With -q the output of echo is
  // dropped, but the verbose lines stay.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "fanrun: processing 3 inputs on 2 threads");
  // Two slots may mix the lines of different jobs, so the order is checked only within a job: its
  // "processing" line must come before its "completed" line. For job 1 the tail is "1 of 3: 'b'".
  std::vector<std::string> rest(lines.begin() + 1, lines.end());
  for (int job = 0; job < 3; ++job) {
    std::string tail = std::to_string(job) + " of 3: '" + std::string(1, char('a' + job)) + "'";
    auto started = std::find(rest.begin(), rest.end(), "fanrun: processing task #" + tail);
    auto completed = std::find(rest.begin(), rest.end(), "fanrun:  completed task #" + tail);
    ASSERT_NE(started, rest.end()) << tail;
    ASSERT_NE(completed, rest.end()) << tail;
    EXPECT_LT(started, completed) << tail;
  }
}

TEST(Run, VerboseCompletedLineFollowsAStartError) {
  Fanrun f;
  // Both streams go into one pipe, since the point is the order between them: the error line, from
  // standard error, must fall between the two verbose lines from standard output.
  auto r = f.shell("\"$0\" -v -j1 -n fanrun-missing-program ::: a 2>&1");
  EXPECT_EQ(r.out,
            "fanrun: processing 1 inputs on 1 threads\n"
            "fanrun: processing task #0 of 1: 'a'\n"
            "fanrun: command error: I/O error: " +
                enoent_text + "\n" + "fanrun:  completed task #0 of 1: 'a'\n" +
                errors_report("0: a: I/O error: " + enoent_text + "\n"));
  EXPECT_EQ(r.status, 1);
}

TEST(Run, QuietUngroupedAndTheirCombinations) {
  const std::string script = "echo out{}; echo err{} >&2";
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::string err;
    int status;
  };
  // -q silences standard output only, so the errors are still recorded and the status is 1. With
  // -u the children's standard error isn't captured: the same text passes through, no record is
  // made and the status stays 0.
  const std::vector<Case> cases = {
      {{"-q"}, "", "err1\nerr2\n" + errors_report("0: 1: err1\n1: 2: err2\n"), 1},
      {{"-u"}, "out1\nout2\n", "err1\nerr2\n", 0},
      {{"-u", "-q"}, "", "err1\nerr2\n", 0},
  };
  for (const auto& c : cases) {
    Fanrun f;
    std::vector<std::string> args = c.options;
    for (const char* a : {"-j1", script.c_str(), ":::", "1", "2"}) args.emplace_back(a);
    auto r = f.run(args);
    EXPECT_EQ(r.out, c.out) << args[0];
    EXPECT_EQ(r.err, c.err) << args[0];
    EXPECT_EQ(r.status, c.status) << args[0];
    // Ungrouped runs keep no records of started children.
    EXPECT_EQ(f.processed(), c.options[0] == "-u" ? "" : "1\n2\n");
  }
}

TEST(Run, NoShellCombinations) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Splitting without a shell still honours quotes: "a  b" reaches echo as one argument and keeps
  // both of its spaces.
  const std::vector<Case> cases = {
      {{"-n", "-q", "echo", ":::", "x"}, ""},
      {{"-n", "-u", "echo", "\"a  b\"", ":::", "x"}, "a  b x\n"},
      {{"-n", "-u", "-q", "echo", ":::", "x"}, ""},
      {{"-n", "-v", "-j1", "-u", "echo", ":::", "x"},
       "fanrun: processing 1 inputs on 1 threads\nfanrun: processing task #0 of 1: 'x'\nx\n"
       "fanrun:  completed task #0 of 1: 'x'\n"},
  };
  for (const auto& c : cases) {
    Fanrun f;
    auto r = f.run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Run, NonZeroExitWithoutStandardErrorIsNoFailure) {
  Fanrun f;
  // The jobs end with status 1, 2 and 3 and print nothing. Failure is judged by standard error, so
  // they count as processed and the run ends with 0.
  auto r = f.run({"exit {}", ":::", "1", "2", "3"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(f.processed(), "1\n2\n3\n");
  EXPECT_EQ(f.errors(), "");
}

TEST(Run, MoreSlotsThanInputs) {
  Fanrun f;
  auto r = f.run({"-j16", "echo", ":::", "a", "b"});
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Run, NoSlotsRunsNothing) {
  Fanrun f;
  // The start line is printed before any job would run, so it appears even with no slots. Inputs
  // left over because there are no slots don't make the run fail.
  auto r = f.run({"-v", "-j", "0", "echo", ":::", "a", "b"});
  EXPECT_EQ(r.out, "fanrun: processing 2 inputs on 0 threads\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(f.processed(), "");
}

TEST(Run, EmptyStandardInput) {
  Fanrun f;
  // The second argument is the standard input, here a stream that ends at once. Zero inputs make a
  // successful run, and the start line still names the slots asked for.
  auto r = f.run({"-v", "-j2", "echo"}, "");
  EXPECT_EQ(r.out, "fanrun: processing 0 inputs on 2 threads\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Run, WorkerThreadThePlatformRefusesIsReportedAndFailsTheRun) {
  // Only root can run the program as another user whose thread count the limit then caps.
  if (::geteuid() != 0 ||
      run_command({"sh", "-c", "command -v setpriv && command -v prlimit"}).status != 0) {
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  }
  ReachableProgram program;
  if (!program.reachable()) GTEST_SKIP() << "the temporary directory is not reachable by others";
  Fanrun f;
  TempDir scratch;
  // The process limit counts the tasks of a user id, not of a single program, so the run needs an
  // id whose count isn't already filled by others.
  const uid_t uid = uid_without_entry(4100000);
  // The program makes its data directory under HOME after setpriv has changed the user, so that
  // user must own the home. The "err" file needs no such change, as the outer shell opens it while
  // still root.
  ASSERT_EQ(::chown(f.home.path().c_str(), uid, static_cast<gid_t>(uid)), 0);
  // Three tasks for the user: the main thread and two more, threads or children. Every child
  // waits on the run's standard input, which the gate keeps open until the refusal shows, so no
  // worker can run out of inputs and end (freeing its place) before the platform refuses one.
  // A run starts no more workers than it has inputs, so there are many more inputs than slots.
  const std::string script =
      "err=$1; shift; "
      "{ i=0; until grep -q 'could not start worker thread' \"$err\" || [ $i -ge 2000 ]; do "
      "sleep 0.01; i=$((i+1)); done; } | \"$@\" 2>\"$err\"; "
      "status=$?; cat \"$err\" >&2; exit $status";
  // The second "sh" becomes $0 and the path of "err" becomes $1. After the shift, "$@" is the
  // command from setpriv on. The gate gives up after 2000 sleeps of 0.01 s, about 20 s, well
  // within the timeout of 60 s. The pipeline's status is that of its last command, the program.
  std::vector<std::string> argv = {"sh",
                                   "-c",
                                   script,
                                   "sh",
                                   (scratch.path() / "err").string(),
                                   "setpriv",
                                   "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid),
                                   "--clear-groups",
                                   "prlimit",
                                   "--nproc=3",
                                   program.path(),
                                   "-j6",
                                   "read x; echo {}",
                                   ":::"};
  for (int i = 0; i < 500; ++i) argv.push_back(std::to_string(i));
  RunOptions options;
  options.home = f.home.str();
  options.cwd = scratch.str();
  options.timeout_seconds = 60;
  RunResult r = run_command(argv, options);
  EXPECT_FALSE(r.timed_out);
  // The number of the refused worker depends on timing, so the search stops short of it and the
  // test checks the end of that line instead.
  const std::size_t at = r.err.find("fanrun: could not start worker thread ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // The common error text of a system error, its number included.
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(": Resource temporarily unavailable (os error 11)")) << line;
  EXPECT_EQ(r.status, 1);
}

TEST(Run, GroupedOutputEqualsTheCommandsRunOneAfterAnother) {
  // Templates whose expansion the test makes itself: "{}" and "{#}", or literal words that
  // get the input appended.
  const std::vector<std::string> templates = {
      "echo {}",
      "printf '%s|%s\\n' {} {#}",
      "echo",
      "printf 'a%s\\nb\\n' {}",
      "true {}",
      "sleep 0.0$(({#} % 3)); echo {}",
      "echo {} {}; echo second",
  };
  // Apart from the space, the shell takes these characters literally inside a word, and a space
  // splits words alike in both runs. A quote or a "$" could break a command and bring errors that
  // the test doesn't expect.
  const std::string alphabet = "abcxyz019 ._-/";
  // The seed is fixed and the numbers are reduced with "%", so each run of the test makes the same
  // rounds and a failure can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 24; ++round) {
    const std::string& tmpl = templates[random() % templates.size()];
    std::vector<std::string> args = {"-j4", tmpl, ":::"};
    std::string script;
    // This gives 5 to 24 jobs, and each input below has 1 to 8 characters, so none is empty.
    const int count = 5 + static_cast<int>(random() % 20);
    for (int job = 0; job < count; ++job) {
      std::string input;
      const auto length = 1 + random() % 8;
      for (unsigned i = 0; i < length; ++i) input += alphabet[random() % alphabet.size()];
      args.push_back(input);
      std::string command;
      bool placeholder = false;
      // The placeholders are replaced in one pass over the template, so the text put in is not
      // searched again. The extra steps of i, together with the loop's own, skip two characters
      // for "{}" and three for "{#}". For job 4, "$(({#} % 3))" becomes "$((4 % 3))", a sleep of
      // 0.01 s.
      for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl.compare(i, 2, "{}") == 0) {
          command += input, ++i, placeholder = true;
        } else if (tmpl.compare(i, 3, "{#}") == 0) {
          command += std::to_string(job), i += 2, placeholder = true;
        } else {
          command += tmpl[i];
        }
      }
      // A template with either placeholder is left as it is; plain "echo" with the input "ab"
      // becomes "echo ab".
      if (!placeholder) command += " " + input;
      script += command + "\n";
    }
    Fanrun f;
    // A single shell runs the commands line by line, so its output is in job order by nature and
    // serves as the measure for the run with four slots.
    auto expected = run_command({"sh", "-c", script});
    auto r = f.run(args);
    EXPECT_EQ(r.out, expected.out) << tmpl;
    EXPECT_EQ(r.status, 0) << tmpl;
  }
}

TEST(Run, SlowFirstJobDoesNotHoldUpTheOthersWork) {
  Fanrun f;
  auto start = std::chrono::steady_clock::now();
  // While job 0 sleeps for 2 s, the other seven slots can work through the remaining 19999 inputs.
  // Their output has to be kept until job 0 has printed, then come out complete and in order.
  auto r =
      f.run({"-j8", "if [ {} = 0 ]; then sleep 2; fi; echo {}"}, numbered_lines(0, 19999), 120);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, numbered_lines(0, 19999));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The limit is half the timeout of 120 s, so a run that is merely slow still ends by itself and
  // has its output checked before it fails here.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

}  // namespace
}  // namespace fanrun::test
