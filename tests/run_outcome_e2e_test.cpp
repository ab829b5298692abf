// Runs that meet a fault: whatever fails shows in the exit status, nothing of an earlier run is
// carried over, and no line is lost on a non-blocking standard stream.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

// The lines of `text` that lie whole in its first `bytes` bytes.
int whole_lines_within(const std::string& text, std::size_t bytes) {
  std::size_t end = text.rfind('\n', bytes - 1);
  int count = 0;
  for (std::size_t i = 0; i <= end; ++i) count += text[i] == '\n';
  return count;
}

// Writes an earlier run's records once the set-up has made the data files and before the
// program reads its standard input, so they are there when the run first opens the records.
const std::string with_old_records =
    "d=\"$HOME/.local/share/fanrun\"; "
    "{ while [ ! -e \"$d/processed\" ]; do sleep 0.01; done; "
    "printf '9: old: record\\n' > \"$d/errors\"; printf 'old\\n' > \"$d/processed\"; "
    "echo a; } | \"$0\" ";

struct Case {
  const char* name;
  std::function<void(const fs::path& home)> prepare;  // before the run; may be empty
  std::vector<std::string> args;  // the program's arguments, or with `script` the shell's
  std::string script;             // run by sh with the program as "$0", when not empty
  bool nonblocking = false;
  std::string out;
  std::string err;  // "@DIR@" stands for the quoted data directory
  int status;
  std::optional<std::string> processed;  // nullopt: no regular file (missing, or a link)
  std::optional<std::string> errors;
  std::optional<std::string> target = std::nullopt;  // HOME/target afterwards, when set
};

fs::path data_dir_of(const fs::path& home) { return home / ".local/share/fanrun"; }

void run_case(const Case& c) {
  TempDir home;
  const fs::path dir = home.data_dir();
  if (c.prepare) c.prepare(home.path());
  RunOptions options;
  options.home = home.str();
  options.timeout_seconds = 60;
  options.nonblocking_output = c.nonblocking;
  RunResult r = c.script.empty() ? run_fanrun(c.args, options)
                                 : run_command({"sh", "-c", c.script, fanrun_binary()}, options);
  std::string err = c.err;
  if (auto at = err.find("@DIR@"); at != std::string::npos) {
    err.replace(at, 5, quote_path(dir.string()));
  }
  EXPECT_FALSE(r.timed_out) << c.name;
  EXPECT_TRUE(same_text(r.out, c.out)) << c.name;
  EXPECT_TRUE(same_text(r.err, err)) << c.name;
  EXPECT_EQ(r.status, c.status) << c.name;
  for (auto [file, expected] : {std::pair{"processed", &c.processed}, {"errors", &c.errors}}) {
    if (*expected) {
      EXPECT_TRUE(same_text(read_file(dir / file), **expected)) << c.name << ": " << file;
    } else {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir / file))) << c.name << ": " << file;
    }
  }
  if (c.target) {
    EXPECT_EQ(read_file(home.path() / "target"), *c.target) << c.name;
  }
}

// A job command that works on the data directory; the input is not appended to it.
std::vector<std::string> job(const std::string& script) {
  return {"-j1", script + "; : {}", ":::", "x"};
}

void write_target(const fs::path& home) { write_file(home / "target", "secret\n"); }

TEST(RunOutcome, EveryFailureShowsInTheStatusAndNoRecordIsCarriedOver) {
  const std::string inputs = numbered_lines(1, 5000);
  const int ran = whole_lines_within(inputs, 8192);
  std::vector<std::string> many = {"-j1",
                                   "case {#} in 0) : > \"$HOME/.local/share/fanrun/unprocessed\";; "
                                   "esac; echo {}",
                                   ":::"};
  for (int i = 1; i <= 5000; ++i) many.push_back(std::to_string(i));
  std::string err_records;
  for (int i = 1; i <= 20000; ++i) err_records += "0: 20000: " + std::to_string(i) + "\n";
  // The first job writes a record itself while later slots are still starting: the run must
  // have emptied the records before, not after, so the line stays. It is none of the run's own
  // records, so the run does not report it.
  std::vector<std::string> early = {
      "-j200", "case {} in 1) echo early >> \"$HOME/.local/share/fanrun/errors\";; esac", ":::"};
  for (int i = 1; i <= 200; ++i) early.push_back(std::to_string(i));

  const std::vector<Case> cases = {
      {"a record file removed during the run is made again by the next append",
       {},
       {"-j1", "case {} in b) rm \"$HOME/.local/share/fanrun/processed\";; esac; echo {}",
        ":::", "a", "b", "c"},
       "",
       false,
       "a\nb\nc\n",
       "",
       0,
       "a\nb\nc\n",
       ""},
      {"the removed errors file made again holds the record, which the report shows",
       {},
       {"-j1", "rm -f \"$HOME/.local/share/fanrun/errors\"; echo bad >&2; : {}", ":::", "a"},
       "",
       false,
       "",
       "bad\n" + errors_report("0: a: bad\n"),
       1,
       "a\n",
       "0: a: bad\n"},
      {"a record writer that cannot be made fails the run",
       [](const fs::path& home) { fs::create_directories(data_dir_of(home) / "processed" / "x"); },
       {"echo", ":::", "a"},
       "",
       false,
       "a\n",
       "fanrun: initialization error: I/O error: unable to remove file: @DIR@: Directory not "
       "empty (os error 39)fanrun: I/O error: Is a directory (os error 21)",
       1,
       std::nullopt,
       ""},
      {"inputs cut short under the run: the jobs that never ran are counted",
       {},
       many,
       "",
       false,
       numbered_lines(1, ran),
       "fanrun: " + std::to_string(5000 - ran) + " of 5000 jobs never ran\n",
       1,
       numbered_lines(1, ran),
       ""},
      {"a set-up that stopped early leaves no earlier records behind",
       [](const fs::path& home) {
         const fs::path dir = data_dir_of(home);
         fs::create_directories(dir / "keep" / "x");
         write_file(dir / "errors", "9: old: record\n");
         write_file(dir / "processed", "old\n");
       },
       {"echo", ":::", "a"},
       "",
       false,
       "a\n",
       "fanrun: initialization error: I/O error: unable to remove file: @DIR@: Directory not "
       "empty (os error 39)",
       0,
       "a\n",
       ""},
      {"a record a job writes while later slots start is kept",
       {},
       early,
       "",
       false,
       "",
       "",
       0,
       numbered_lines(1, 200),
       "early\n"},
      {"earlier records in the files when the run opens them",
       {},
       {},
       with_old_records + "echo",
       false,
       "a\n",
       "",
       0,
       "a\n",
       ""},
      {"earlier records, ungrouped",
       {},
       {},
       with_old_records + "-u echo",
       false,
       "a\n",
       "",
       0,
       "",
       ""},
      {"earlier records, no job slots",
       {},
       {},
       with_old_records + "-j0 echo",
       false,
       "",
       "",
       0,
       "",
       ""},
      {"non-blocking standard output loses no line",
       {},
       {"seq {}", ":::", "60000"},
       "",
       true,
       numbered_lines(1, 60000),
       "",
       0,
       "60000\n",
       ""},
      {"non-blocking standard error loses no line",
       {},
       {"seq {} >&2", ":::", "20000"},
       "",
       true,
       "",
       numbered_lines(1, 20000) + errors_report(err_records),
       1,
       "20000\n",
       err_records},
  };
  for (const Case& c : cases) run_case(c);
}

const std::string data = "\"$HOME/.local/share/fanrun/";

// Only a run with records of its own echoes "errors", so each job writes a line of standard
// error too. In the first case its record is longer than the writer's buffer and so reaches the
// file at once; the job waits for it and then writes after it, so that the file can end in a
// line without a line feed.
TEST(RunOutcome, TheFinalReportEchoesErrorsLineByLine) {
  std::string many = numbered_lines(1, 30000);
  std::string long_line(100000, 'x');
  const std::string own_line(9000, 'y');
  const std::string own_record = "0: x: " + own_line + "\n";
  const std::string errors = data + "errors\"";
  const std::vector<Case> cases = {
      {"carriage returns, invalid text and a last line without a line feed",
       {},
       job("exec >&-; head -c 9000 /dev/zero | tr '\\0' y >&2; echo >&2; n=0; "
           "while [ $(wc -c < " +
           errors + ") -lt " + std::to_string(own_record.size()) +
           " ] && [ $n -lt 2000 ]; do n=$((n + 1)); sleep 0.01; done; "
           "printf 'a\\r\\nb\\377\\n\\nlast' >> " +
           errors),
       "",
       false,
       "",
       own_line + "\n" + errors_report(own_record + "a\n\nlast\n"),
       1,
       "x\n",
       own_record + "a\r\nb\377\n\nlast"},
      {"many lines, and one longer than any buffer",
       {},
       job("seq 30000 >> " + errors + "; head -c 100000 /dev/zero | tr '\\0' x >> " + errors +
           "; echo >> " + errors + "; echo bad >&2"),
       "",
       false,
       "",
       "bad\n" + errors_report(many + long_line + "\n0: x: bad\n"),
       1,
       "x\n",
       many + long_line + "\n0: x: bad\n"},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(RunOutcome, RecordFilesThatAreNotFilesAreRefusedAndTheRunGoesOn) {
  const std::string eloop = "fanrun: I/O error: Too many levels of symbolic links (os error 40)";
  // The job's line makes a record of the run's own, which the final flush and then the report
  // try to reach: the one refuses to write, the other to read.
  const std::vector<Case> cases = {
      {"errors replaced by a link: the report does not follow it", write_target,
       job("rm " + data + "errors\"; ln -s \"$HOME/target\" " + data + "errors\"; echo bad >&2"),
       "", false, "", "bad\n" + eloop + eloop, 1, "x\n", std::nullopt, "secret\n"},
      {"errors replaced by a fifo: the report does not wait on it",
       {},
       job("rm " + data + "errors\"; mkfifo " + data + "errors\"; echo bad >&2"),
       "",
       false,
       "",
       "bad\nfanrun: I/O error: No such device or address (os error 6)"
       "fanrun: I/O error: not a regular file",
       1,
       "x\n",
       std::nullopt},
      {"processed replaced by a link: nothing is appended to its target", write_target,
       job("rm " + data + "processed\"; ln -s \"$HOME/target\" " + data + "processed\""), "", false,
       "", eloop, 1, std::nullopt, "", "secret\n"},
      {"processed replaced by a fifo: the run does not hang",
       {},
       job("rm " + data + "processed\"; mkfifo " + data + "processed\""),
       "",
       false,
       "",
       "fanrun: I/O error: No such device or address (os error 6)",
       1,
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(RunOutcome, OutOfMemoryIsReportedOnEveryThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit allows";
#endif
  // One line without end: the buffer that gathers it outgrows the address space.
  const std::string limit = "ulimit -v 1000000 && exec \"$0\" ";
  const std::vector<Case> cases = {
      {"the main thread, reading standard input",
       {},
       {},
       limit + "echo < /dev/zero",
       false,
       "",
       "fanrun: out of memory\n",
       1,
       "",
       ""},
      {"a worker, capturing its child",
       {},
       {},
       limit + "-j1 'cat /dev/zero; : {}' ::: a",
       false,
       "",
       "fanrun: worker thread 1 failed: out of memory\n",
       1,
       "",
       ""},
  };
  for (const Case& c : cases) run_case(c);

  // Output held back behind a job that never ends by itself: the collector's store outgrows
  // the address space (or, should a worker's allocation fail first, that worker reports it),
  // and either exit kills the waiting job. Nothing here depends on how fast memory fills up.
  TempDir home;
  RunOptions options;
  options.home = home.str();
  options.timeout_seconds = 60;
  RunResult r =
      run_command({"sh", "-c", limit + "-j2 'case {} in 0) exec sleep 60;; 1) yes;; esac' ::: 0 1",
                   fanrun_binary()},
                  options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("fanrun: ") && r.err.ends_with("out of memory\n")) << r.err;
}

}  // namespace
}  // namespace fanrun::test
