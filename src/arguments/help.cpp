// The fixed texts of the help and version options.

#include "arguments/help.hpp"

namespace fanrun {

// The view refers to static storage, so a call allocates nothing and the result stays valid for
// the whole run. Nothing ties the wording to the parser: a switch changed in apply_option or a
// placeholder changed in match_token has to be changed here by hand. Two details behind the short
// descriptions: a percentage for --jobs is taken of the online processors and rounded down, so
// 150% on 8 cores gives 8 * 150 / 100 = 12, and N in {N} counts inputs from 1, so {0} is refused
// with OutOfBounds.
std::string_view help_text() {
  // A raw literal prints exactly as it stands: line breaks, indentation, quotes and backslashes
  // all reach the terminal, and a comment placed inside would be printed too. The text starts
  // directly behind the opening parenthesis, so there is no blank line before NAME, and the
  // closing parenthesis has a line of its own so that the text ends with a line feed. A closing
  // parenthesis directly followed by a double quote would end the literal early; the examples hold
  // the two only in the opposite order. Text that needs that pair calls for a delimiter on the raw
  // literal.
  static constexpr std::string_view text = R"(NAME
    fanrun - a command-line CPU load balancer, aka a work-stealer

SYNOPSIS
    fanrun [OPTIONS...] 'COMMAND' <MODE INPUTS...>...
    fanrun [OPTIONS...] <MODE 'COMMANDS'...>...
    COMMAND | fanrun [OPTIONS...] <MODE INPUTS...>...

DESCRIPTION
    Fanrun spreads the tasks given on its command line over all available
    processor cores. There are three basic ways in which the commands to run
    are supplied:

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
    A mode token decides whether the arguments that follow it are inputs or
    files of inputs. A file of inputs holds one whole input per line. When
    several lists of inputs have been collected, they are combined into a
    single list that holds every combination of one input from each list.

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
        Sets how many tasks may run at the same time.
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
        A. Inputs go into a write-only in-memory disk buffer that stores them
           in an unprocessed file whenever it is full.
        B. The flags and the command argument are parsed from the command line.
        C. The command argument is turned into tokens and placeholders.
        D. An input iterator is created that reads inputs back from the
           unprocessed file through a read-only in-memory buffer.

    2. Threading Phase
        A. The input iterator sits behind a reference-counted mutex that all
           threads share.
        B. One thread is created for each core that will be processing.
        C. Each thread takes the next input from the iterator as soon as it
           has finished its task.

    3. Execution Phase
        A. Each thread builds its command by replacing the command tokens
           with the current input.
        B. The command runs in a sub-process whose standard output and error
           are piped to the main process.
        C. Messages are sorted and printed in input order, as if the commands
           had run one after another.
        D. Completed processes are written to the processed file.
        E. The program exits once all processes have completed.

AUTHOR AND LICENSE
    Written by the fanrun developers and released under the MIT License.
)";
  // Hands back a pointer and a length, not a copy of the characters. They are read-only, which is
  // why print_help builds a std::string from them before it appends its extra line feed.
  return text;
}

// The version numbers are plain text, not taken from the build or from the libraries, so a release
// or a library update has to be entered here by hand. The header promises exactly six lines,
// counting the blank second one; listing a further library changes that number and the promise
// with it.
std::string_view version_text() {
  // The compiler joins these adjacent literals into one string and puts nothing between them, so
  // each piece carries its own line feed; without it two lines would run together. Library names
  // are padded to ten columns, two more than the longest name, to keep the version numbers
  // aligned: "libc" takes six spaces and "gridwalk" two.
  static constexpr std::string_view text =
      "fanrun 0.5.0\n"
      "\n"
      "Linked libraries:\n"
      "    libc      0.2.16\n"
      "    cpucount  1.0.0\n"
      "    gridwalk  0.1.3\n";
  // Unlike the help text, this one is written as it is, with no line feed added. print_and_exit
  // leaves through std::_Exit and counts on a closing line feed to have nothing left buffered, so
  // the last literal must keep its own.
  return text;
}

}  // namespace fanrun
