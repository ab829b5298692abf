// The built program: parse errors, the help, version and CPU-count texts, exit statuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arguments/help.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

// Runs the built program as a child process and compares its standard output, standard error and
// exit status with exact expected values. Each test has its own temporary home, whose data
// directory is made before the program starts. `run` starts the program directly with a list of
// arguments, while `run_bash` puts a shell in between for the tests that need an unusual standard
// output. Both take the home and the time limit from `options`, and tests that close standard
// output change a copy of that value.
const std::string hint = "For help on command-line usage, execute `fanrun -h`\n";

class Entry : public ::testing::Test {
 protected:
  // The data directory exists, as the set-up leaves it.
  void SetUp() override { std::filesystem::create_directories(home_.data_dir()); }

  // Builds a new value on each call, so a test can alter its copy, as with `close_stdout`, without
  // touching other runs.
  RunOptions options() const {
    RunOptions o;
    o.home = home_.str();
    o.timeout_seconds = 20;
    return o;
  }
  RunResult run(const std::vector<std::string>& args) { return run_fanrun(args, options()); }
  // `script` runs under bash with $0 the program and $1 the temporary home.
  RunResult run_bash(const std::string& script, const std::string& option) {
    // bash assigns the words after the script to $0, $1 and $2, so `option` arrives as $2. Passing
    // them as arguments keeps them out of the script's text; the scripts only have to quote them.
    return run_command({"bash", "-c", script, fanrun_binary(), home_.str(), option}, options());
  }

  // Belongs to the fixture object, which is new for each test, so files left by one test cannot
  // reach another. Runs within one test do share it.
  TempDir home_;
};

// The program adds one line feed to the help text. As `HelpTextLayout` wants the output to close
// with ".\n\n", the text itself has to end with ".\n".
std::string help_output() { return std::string(help_text()) + "\n"; }

// Asks the system at run time, so the expected text fits the machine: with 8 processors online it
// is "8\n".
std::string cpu_count_output() { return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + "\n"; }

// The error line goes to standard error and the hint to standard output. Both streams are compared
// whole, so an extra line on either one fails the test.
TEST_F(Entry, ParseErrorsPrintTheirLineAndTheHintAndEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Parsing stops at the first bad argument, so `-xh` and `--bogus --help` fail before help is
  // reached. The word after `-j` is its value even if it is a mode such as `:::`, and in `-j4v`
  // the value is all that follows the letter. 18446744073709551616 is 2^64, one more than 64
  // unsigned bits hold. Bytes that are not UTF-8 show as U+FFFD (EF BF BD): in "\xc3(" the lead
  // byte lacks its continuation, so it is replaced and "(" stays. After `-j` such a value is
  // reported as an invalid argument, not as a bad number.
  const std::vector<Case> cases = {
      {{}, "no input arguments were given."},
      {{"-"}, "invalid argument: -"},
      {{"--"}, "invalid argument: --"},
      {{"--jobs=4"}, "invalid argument: --jobs=4"},
      {{"-vj4"}, "invalid argument: -vj4"},
      {{"-j"}, "no jobs parameter was defined."},
      {{"-v", "--jobs"}, "no jobs parameter was defined."},
      {{"-j", "4x"}, "jobs parameter, '4x', is not a number."},
      {{"-j4v"}, "jobs parameter, '4v', is not a number."},
      {{"-j", ":::", "echo"}, "jobs parameter, ':::', is not a number."},
      {{"-j", "18446744073709551616"}, "jobs parameter, '18446744073709551616', is not a number."},
      {{"-V"}, "invalid argument: -V"},
      {{"-xh"}, "invalid argument: -xh"},
      {{"--bogus", "--help"}, "invalid argument: --bogus"},
      {{"-\xff"}, "invalid argument: -\xEF\xBF\xBD"},
      {{"-q", "-j", "\xc3("}, "invalid argument: \xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // The first case has no arguments, and `front` must not be called on an empty vector, so that
    // case gets a label of its own.
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.err, "fanrun: parsing error: " + c.text + "\n") << shown;
    EXPECT_EQ(r.out, hint) << shown;
    EXPECT_EQ(r.status, 1) << shown;
  }
}

// Help ends parsing as soon as it is met: `-hx` and `--help --bogus` succeed although something
// invalid follows. Valid options before it, such as `-j 2`, change nothing.
TEST_F(Entry, HelpIsPrintedWhereverItsLetterIsMet) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-vh"}, {"-hx"}, {"--help", "--bogus"}, {"-j", "2", "-qh"}}) {
    auto r = run(args);
    // The last argument serves as the label because it differs in every row, while `--help` comes
    // first in two of them.
    EXPECT_EQ(r.out, help_output()) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
    EXPECT_EQ(r.status, 0) << args.back();
  }
}

// The lines of the help whose wording is fixed, with their indentation, in runs of lines that
// stand together; the paragraphs of free wording lie between the runs.
const std::vector<std::string> fixed_help_runs = {
    R"(NAME
    fanrun - a command-line CPU load balancer, aka a work-stealer

SYNOPSIS
    fanrun [OPTIONS...] 'COMMAND' <MODE INPUTS...>...
    fanrun [OPTIONS...] <MODE 'COMMANDS'...>...
    COMMAND | fanrun [OPTIONS...] <MODE INPUTS...>...

DESCRIPTION
)",
    R"(
    1. A COMMAND may be defined, followed by a MODE which denotes
       that all following arguments will be used as INPUTS for the command.
    2. If no COMMAND is provided, then the INPUTS will be interpreted as
       COMMANDS.
    3. If no INPUTS are provided, then standard input will be read for INPUTS.

    By default, Fanrun groups the standard output and error of each child
    process so that outputs are printed in the order that they are given, as
    if the tasks were executed serially in a traditional for loop. In addition,
    commands are executed in the platform's preferred shell by default, which
    is `sh -c` on Unix systems, and `cmd /C` on Windows. These both come at a
    performance cost, so they can be disabled with the --ungroup and --no-shell
    options.

INPUT MODES
)",
    R"(
    :::
        Denotes that the input arguments that follow are input arguments.
        Additionally, those arguments will be collected into a new list.

    :::+
        Denotes that the input arguments that follow are input arguments.
        Additionally, those arguments will be added to the current list.

    ::::
        Denotes that the input arguments that follow are files with inputs.
        Additionally, those arguments will be collected into a new list.

    ::::+
        Denotes that the input arguments that follow are files with inputs.
        Additionally, those arguments will be added to the current list.

INPUT TOKENS
    COMMANDs are typically formed the same way that you would normally in the
    shell, only that you will replace your input arguments with placeholder
    tokens like {}, {.}, {/}, {//} and {/.}. If no tokens are provided, it is
    inferred that the final argument in the command will be {}. These tokens
    will perform text manipulation on the inputs to mangle them in the way you
    like. Ideas for more tokens are welcome.

    -    {}: Will supply the input argument untouched.
    -   {.}: Will remove the extension from the input.
    -   {/}: Displays the base name (file name) of the input.
    -  {//}: Displays the directory name of the input.
    -  {/.}: Displays the base name with the extension removed.
    -   {#}: Displays the current job ID as a number counting from 0.
    -  {#^}: Displays the total number of jobs to be processed.
    -   {%}: Displays the thread's ID number.
    -   {N}: Where N is a number, display the associated job number.
    -  {N.}: will remove the extension from the Nth job.
    -  {N/}: Displays the base name (file name) of the Nth job.
    - {N//}: Displays the directory name of the Nth job.
    - {N/.}: Displays the base name of the Nth job with the extension removed.

OPTIONS
    Options may also be supplied to the program to change how the program
    operates:

    -j, --jobs:
)",
    R"(
        Values may be written as a number (12) or as a percent (150%).
        The default value is the number of CPU cores in the system.

    -u, --ungroup:
        Ungroups the standard output and error to boost the performance of the
        load balancer. This will cause the outputs of each task to be mixed
        together, which may or may not matter for your use case.

    -n, --no-shell:
        Allow Fanrun to act as the interpreter of the commands for a
        significant performance boost. The downside to this is that you
        can only execute one command at a time.

    -q, --quiet:
        Disables printing the standard output of running processes.

    -v, --verbose:
        Print information about running processes.

    --version:
        Print version information.

    --num-cpu-cores:
        A convenience command that will print the number of CPU cores in the
        system.

EXAMPLES
    # Command followed by inputs
    fanrun -vun 'ffmpeg -i "{}" -c:a libopus -b:a 128k "{.}.opus"' ::: $(find -type f -name "*.flac")

    # Reading from Stdin
    find -type f -name "*.flac" | fanrun -vun 'ffmpeg -i "{}" -c:a libopus -b:a 128k "{.}.opus"'

    # Inputs are used as commands
    fanrun ::: "echo 1" "echo 2" "echo 3" "echo 4"

    # Placeholder values automatically inferred
    fanrun -j2 wget ::: URL1 URL2 URL3 URL4

    # Reading inputs from files and command arguments
    fanrun 'echo {}' :::: list1 list2 ::: $(seq 1 10) :::: list3 list4

HOW IT WORKS
    The Fanrun command consists of three phases: parsing, threading, and execution.

    1. Parsing Phase
)",     "\n\n    2. Threading Phase\n", "\n\n    3. Execution Phase\n",
};

TEST_F(Entry, HelpTextLayout) {
  std::string out = run({"-h"}).out;
  // Each run of fixed lines whole and in order: the first at the very start; every other one
  // begins with the line feed before its first line, so it starts a line.
  ASSERT_TRUE(out.starts_with(fixed_help_runs.front())) << out;
  // Each search starts where the previous run ended, so a run that is present but out of order
  // counts as missing.
  std::size_t at = 0;
  for (const std::string& fixed : fixed_help_runs) {
    std::size_t found = out.find(fixed, at);
    // This has to stop the test: adding a length to npos would wrap round to a small position and
    // mislead the later searches.
    ASSERT_NE(found, std::string::npos) << "missing or changed:\n" << fixed;
    at = found + fixed.size();
  }
  // The last sentence ends its line and one empty line follows; the next check rejects a second
  // empty line.
  EXPECT_TRUE(out.ends_with(".\n\n"));
  EXPECT_FALSE(out.ends_with("\n\n\n"));
  // Headings in capitals at the start of a line; everything else indented.
  std::vector<std::string> headings;
  std::size_t start = 0;
  // Walks the text line by line. For "NAME\n    x\n", 11 characters long, `start` goes from 0 to 5
  // to 11; the closing line feed is what brings it to the size and ends the loop.
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line[0] != ' ') headings.push_back(line);
    // Empty lines are neither headings nor indented text, so both conditions pass over them. A
    // line indented by one to three spaces fails here.
    if (!line.empty() && line[0] == ' ') {
      EXPECT_TRUE(line.starts_with("    ")) << line;
    }
    start = end + 1;
  }
  const std::vector<std::string> expected = {"NAME",        "SYNOPSIS",     "DESCRIPTION",
                                             "INPUT MODES", "INPUT TOKENS", "OPTIONS",
                                             "EXAMPLES",    "HOW IT WORKS"};
  // One unindented line follows the eight headings, which makes nine; its wording is not compared.
  // The size is asserted first because the loop below indexes `headings` by the positions of
  // `expected`.
  ASSERT_EQ(headings.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(headings[i], expected[i]);
}

TEST_F(Entry, VersionAndCpuCount) {
  auto r = run({"--version"});
  EXPECT_EQ(r.out,
            "fanrun 0.5.0\n"
            "\n"
            "Linked libraries:\n"
            "    libc      0.2.16\n"
            "    cpucount  1.0.0\n"
            "    gridwalk  0.1.3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // The count is printed when its option is met, so the invalid `--bogus` after it is not
  // reported, and the `-v` before it adds nothing to the output.
  r = run({"-v", "--num-cpu-cores", "--bogus"});
  EXPECT_EQ(r.out, cpu_count_output());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Entry, FixedTextsCreateUnprocessedAndWriteNothingToIt) {
  for (const char* option : {"-h", "--version", "--num-cpu-cores"}) {
    // Takes away the file left by the previous option, so that each option has to create it again.
    // On the first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(home_.data_dir() / "unprocessed");
    ASSERT_EQ(run({option}).status, 0);
    EXPECT_EQ(read_file(home_.data_dir() / "unprocessed"), "") << option;
    // Checked separately, so the test does not depend on what `read_file` gives for a file that is
    // not there.
    EXPECT_TRUE(std::filesystem::exists(home_.data_dir() / "unprocessed")) << option;
  }
}

// Output that cannot be delivered must neither change the status nor cause a message. Each option
// is tried with a closed descriptor, a pipe without a reader, a full device and a reader that
// leaves early.
TEST_F(Entry, FixedTextsEndWithStatusZeroWhenTheyCannotBeWritten) {
  for (const char* option : {"-h", "--version", "--num-cpu-cores"}) {
    RunOptions closed = options();
    closed.close_stdout = true;
    auto r = run_fanrun({option}, closed);
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.status, 0) << option;

    // A pipe whose reader is gone before the program starts: every write fails.
    r = run_bash(R"(mkfifo "$1/fifo" && exec 3<>"$1/fifo" 4>"$1/fifo" 3<&- && exec "$0" "$2" >&4)",
                 option);
    // Opening the pipe for reading and writing on 3 keeps the write-only open on 4 from blocking.
    // Closing 3 then leaves no reader. As `exec` replaces bash, the status is the program's own,
    // and a death by SIGPIPE would show here.
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.status, 0) << option;
    // `mkfifo` fails if the name exists, which would keep the program from starting for the next
    // option.
    std::filesystem::remove(home_.path() / "fifo");

    // A full disk.
    r = run_bash(R"(exec "$0" "$2" >/dev/full)", option);
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.status, 0) << option;

    // A reader that leaves after one byte.
    r = run_bash(R"("$0" "$2" | head -c1; exit "${PIPESTATUS[0]}")", option);
    // The one byte is what `head` passed on. Depending on timing, the program may finish writing
    // before `head` leaves or may meet a closed pipe; both have to end alike. PIPESTATUS[0] gives
    // the program's status, where the pipeline's would be that of `head`.
    EXPECT_EQ(r.out.size(), 1u) << option;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.status, 0) << option;
  }
}

// The hint has nowhere to go here, yet the error line must still appear and the status must stay
// 1, unlike the fixed texts, which end with 0.
TEST_F(Entry, ParseErrorKeepsStatusOneWhenStandardOutputIsClosed) {
  RunOptions closed = options();
  closed.close_stdout = true;
  auto r = run_fanrun({"--bogus"}, closed);
  EXPECT_EQ(r.err, "fanrun: parsing error: invalid argument: --bogus\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace fanrun::test
