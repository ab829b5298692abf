#include "arguments/args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "arguments/disk_buffer.hpp"
#include "arguments/gridwalk.hpp"
#include "arguments/options.hpp"
#include "arguments/tokenizer.hpp"
#include "base/fd.hpp"
#include "base/line_reader.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "init/home.hpp"

namespace fanrun {
namespace {

using List = std::vector<std::string>;

std::unexpected<ParseErr> fail(FileErr error) {
  return std::unexpected(ParseErr{ParseErr::File{std::move(error)}});
}

std::unexpected<ParseErr> invalid_argument(std::string argument) {
  return std::unexpected(ParseErr{ParseErr::InvalidArgument{std::move(argument)}});
}

enum class Mode { Arguments, Files };

// The four input-mode tokens, recognised only as whole arguments.
struct ModeToken {
  Mode mode;
  bool joins;  // ":::+" and "::::+" go on with the current list
};

std::optional<ModeToken> mode_token(std::string_view argument) {
  if (argument == ":::") return ModeToken{Mode::Arguments, false};
  if (argument == ":::+") return ModeToken{Mode::Arguments, true};
  if (argument == "::::") return ModeToken{Mode::Files, false};
  if (argument == "::::+") return ModeToken{Mode::Files, true};
  return std::nullopt;
}

// Gives the run an "unprocessed" of its own: a new, empty file put under the name, kept open
// until the run ends, written and read back only through that descriptor. A run started
// meanwhile removes the name and puts its own file there, but never touches this one, so every
// run hands out exactly its own inputs. A name that cannot be replaced is an error: emptying
// the file under it could empty another run's inputs.
std::expected<Fd, ParseErr> create_unprocessed(const std::string& path) {
  auto file = create_new_file(path, O_RDWR | O_APPEND, 0666);
  if (!file) return fail(FileErr{FileErr::Open{path, file.error()}});
  return std::move(*file);
}

// Reads every line of `fd` that is valid UTF-8 and hands it to `take`. Lines that are not valid
// UTF-8 are skipped. A read error ends the source: with `closed_is_empty`, a bad descriptor
// counts as an empty source.
template <class Take>
std::expected<void, ParseErr> read_lines(int fd, const std::string& name, bool closed_is_empty,
                                         Take&& take) {
  LineReader reader(fd);
  std::string line;
  SysError error;
  while (true) {
    switch (reader.next(line, error)) {
      case LineReader::Status::Line:
        if (!utf8::is_valid(line)) continue;
        if (auto taken = take(line); !taken) return taken;
        continue;
      case LineReader::Status::End:
        return {};
      case LineReader::Status::Error:
        if (closed_is_empty && error.code == EBADF) return {};
        return fail(FileErr{FileErr::Read{name, error}});
    }
  }
}

// Each line of the named file that is valid UTF-8 goes to `take`, in file order.
template <class Take>
std::expected<void, ParseErr> read_input_file(const std::string& name, Take&& take) {
  Fd file(retry_on_eintr([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file) return fail(FileErr{FileErr::Open{name, SysError::last()}});
  return read_lines(file.get(), name, false,
                    [&](std::string& line) -> std::expected<void, ParseErr> {
                      take(std::move(line));
                      return {};
                    });
}

// Writes the inputs into "unprocessed", counting them.
class InputWriter {
 public:
  explicit InputWriter(DiskBufferWriter writer) : writer_(std::move(writer)) {}

  std::expected<void, ParseErr> line(std::string_view input) {
    if (auto ok = writer_.write_record({input, "\n"}); !ok) return failed(ok.error());
    ++count_;
    return {};
  }

  // The items of one combination, separated by single spaces.
  std::expected<void, ParseErr> line(const std::vector<std::string_view>& items) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) {
        if (auto ok = writer_.write_byte(' '); !ok) return failed(ok.error());
      }
      if (auto ok = writer_.write(items[k]); !ok) return failed(ok.error());
    }
    return end_line();
  }

  std::expected<void, ParseErr> flush() {
    if (auto ok = writer_.flush(); !ok) return failed(ok.error());
    return {};
  }

  std::uint64_t count() const { return count_; }
  const std::string& path() const { return writer_.path(); }

 private:
  std::expected<void, ParseErr> end_line() {
    if (auto ok = writer_.write_byte('\n'); !ok) return failed(ok.error());
    ++count_;
    return {};
  }
  std::unexpected<ParseErr> failed(const SysError& error) const {
    return fail(FileErr{FileErr::Write{writer_.path(), error}});
  }

  DiskBufferWriter writer_;
  std::uint64_t count_ = 0;
};

// Everything the walk over the arguments gathers. With a single list of inputs there is
// nothing to combine, so its inputs go straight to "unprocessed" as they are met instead of
// being held until the walk ends.
struct Walk {
  std::string command;
  List current;
  std::vector<List> collected;
  InputWriter* stream = nullptr;  // set when the inputs go straight to "unprocessed"
  // A failed write waits for the end of the walk: an error of a later argument still comes
  // first, as it would if the inputs were written after the walk.
  std::optional<ParseErr> write_error;

  void add(std::string input) {
    if (stream == nullptr) {
      current.push_back(std::move(input));
      return;
    }
    if (write_error) return;
    if (auto written = stream->line(input); !written) write_error = std::move(written.error());
  }

  void close_list() {
    if (current.empty()) return;
    collected.push_back(std::move(current));
    current = List{};
  }
};

// At most one input-mode token: at most one list, which can take part in no combination.
bool single_list(std::span<const char* const> argv) {
  std::size_t tokens = 0;
  for (std::size_t index = 1; index < argv.size(); ++index) {
    if (mode_token(argv[index])) ++tokens;
  }
  return tokens <= 1;
}

// Every combination of the collected lists, one line each; never more than one combination
// is held at a time.
std::expected<void, ParseErr> write_combinations(const std::vector<List>& lists, InputWriter& out) {
  std::vector<std::vector<std::string_view>> views;
  views.reserve(lists.size());
  for (const List& list : lists) views.push_back(gridwalk::list_views(list));
  gridwalk::Combinations combinations(std::move(views));
  // Such a run could never write its lines, and a wrapped count would hand out the wrong ones.
  if (!combinations.total()) {
    return invalid_argument(
        "the input lists have more combinations than fit in a 64-bit count "
        "(18446744073709551615)");
  }
  while (auto combination = combinations.next()) {
    if (auto ok = out.line(*combination); !ok) return ok;
  }
  return {};
}

std::expected<void, ParseErr> write_inputs(const std::vector<List>& lists, InputWriter& out) {
  if (lists.size() >= 2) return write_combinations(lists, out);
  if (lists.size() == 1) {
    for (const std::string& input : lists.front()) {
      if (auto ok = out.line(input); !ok) return ok;
    }
  }
  return {};
}

// Standard input goes to "unprocessed" line by line as it is read, so its length never
// matters. A closed standard input is an empty one.
std::expected<void, ParseErr> write_standard_input(InputWriter& out) {
  return read_lines(STDIN_FILENO, "standard input", true,
                    [&](const std::string& line) { return out.line(line); });
}

// The walk over the arguments after the program name.
std::expected<void, ParseErr> walk_arguments(Args& args, std::span<const char* const> argv,
                                             Walk& walk) {
  enum class State { Options, Command, Inputs, Files };
  State state = State::Options;
  std::size_t index = 1;
  while (index < argv.size()) {
    auto text = argument_text(argv, index);
    if (!text) return std::unexpected(std::move(text.error()));
    std::string_view argument = *text;

    if (state == State::Options && argument.starts_with('-')) {
      auto next = apply_option(args, argv, index);
      if (!next) return std::unexpected(std::move(next.error()));
      index = *next;
      continue;
    }
    ++index;

    auto token = mode_token(argument);
    if (state == State::Options) {
      // ":::+" and "::::+" open no input state here: they are command words.
      if (token && !token->joins) {
        args.inputs_are_commands = true;
        state = token->mode == Mode::Arguments ? State::Inputs : State::Files;
      } else {
        walk.command.assign(argument);
        state = State::Command;
      }
      continue;
    }
    if (token) {
      if (state != State::Command && !token->joins) walk.close_list();
      state = token->mode == Mode::Arguments ? State::Inputs : State::Files;
      continue;
    }
    switch (state) {
      case State::Command:
        walk.command += ' ';
        walk.command += argument;
        break;
      case State::Inputs:
        // A line feed would split the input over two lines of "unprocessed".
        if (argument.find('\n') != std::string_view::npos) {
          return invalid_argument(std::string(argument));
        }
        walk.add(std::string(argument));
        break;
      case State::Files:
        if (auto read = read_input_file(std::string(argument),
                                        [&](std::string line) { walk.add(std::move(line)); });
            !read) {
          return read;
        }
        break;
      case State::Options:
        break;
    }
  }
  walk.close_list();
  return {};
}

}  // namespace

std::expected<InputIterator, ParseErr> Args::parse(std::span<const char* const> argv) {
  auto path = data_file("unprocessed");
  if (!path) return fail(FileErr{FileErr::Path{}});

  auto file = create_unprocessed(*path);
  if (!file) return std::unexpected(std::move(file.error()));
  InputWriter out(DiskBufferWriter::through(file->get(), *path));

  if (argv.size() <= 1) return std::unexpected(ParseErr{ParseErr::NoArguments{}});

  Walk walk;
  walk.command.reserve(128);
  if (single_list(argv)) walk.stream = &out;
  if (auto walked = walk_arguments(*this, argv, walk); !walked) {
    // A rejected command line leaves no inputs behind, whatever was written before the error.
    if (walk.stream != nullptr) {
      // Best effort: the parse error is what gets reported either way.
      [[maybe_unused]] const int truncated = ::ftruncate(file->get(), 0);
    }
    return std::unexpected(std::move(walked.error()));
  }
  if (walk.write_error) return std::unexpected(std::move(*walk.write_error));

  if (auto written = write_inputs(walk.collected, out); !written) {
    return std::unexpected(std::move(written.error()));
  }
  walk.collected.clear();
  if (out.count() == 0) {
    if (auto written = write_standard_input(out); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (auto flushed = out.flush(); !flushed) return std::unexpected(std::move(flushed.error()));

  if (auto tokenized = tokenize(walk.command, file->get(), out.count(), tokens); !tokenized) {
    return std::unexpected(ParseErr{ParseErr::BadToken{std::move(tokenized.error())}});
  }

  // The writes left the descriptor at the end of the file; the iterator starts at its front.
  if (::lseek(file->get(), 0, SEEK_SET) < 0)
    return fail(FileErr{FileErr::Read{*path, SysError::last()}});
  auto iterator = InputIterator::create(std::move(*file), *path, out.count());
  if (!iterator) return fail(std::move(iterator.error()));
  return std::move(*iterator);
}

}  // namespace fanrun
