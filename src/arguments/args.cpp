#include "arguments/args.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "arguments/disk_buffer.hpp"
#include "arguments/gridwalk.hpp"
#include "base/line_reader.hpp"
#include "arguments/options.hpp"
#include "arguments/tokenizer.hpp"
#include "base/utf8.hpp"
#include "base/fd.hpp"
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

// Empties "unprocessed" and hands out its writer. Emptying it here makes the run's inputs the
// whole file even when the data-directory set-up stopped before it could empty it.
std::expected<DiskBufferWriter, ParseErr> open_unprocessed(const std::string& path) {
  Fd file(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!file) return fail(FileErr{FileErr::Open{path, SysError::last()}});
  file.reset();
  auto writer = DiskBuffer{path}.write();
  if (!writer) return fail(FileErr{FileErr::Open{path, writer.error()}});
  return std::move(*writer);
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

std::expected<void, ParseErr> read_input_file(const std::string& name, List& list) {
  Fd file(retry_on_eintr([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file) return fail(FileErr{FileErr::Open{name, SysError::last()}});
  return read_lines(file.get(), name, false,
                    [&](std::string& line) -> std::expected<void, ParseErr> {
                      list.push_back(std::move(line));
                      return {};
                    });
}

// Everything the walk over the arguments gathers.
struct Walk {
  std::string command;
  List current;
  std::vector<List> collected;

  void close_list() {
    if (current.empty()) return;
    collected.push_back(std::move(current));
    current = List{};
  }
};

// Writes the inputs into "unprocessed", counting them.
class InputWriter {
 public:
  explicit InputWriter(DiskBufferWriter writer) : writer_(std::move(writer)) {}

  std::expected<void, ParseErr> line(std::string_view input) {
    if (auto ok = writer_.write(input); !ok) return failed(ok.error());
    return end_line();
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
        walk.current.emplace_back(argument);
        break;
      case State::Files:
        if (auto read = read_input_file(std::string(argument), walk.current); !read) return read;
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

  auto writer = open_unprocessed(*path);
  if (!writer) return std::unexpected(std::move(writer.error()));
  InputWriter out(std::move(*writer));

  if (argv.size() <= 1) return std::unexpected(ParseErr{ParseErr::NoArguments{}});

  Walk walk;
  walk.command.reserve(128);
  if (auto walked = walk_arguments(*this, argv, walk); !walked) {
    return std::unexpected(std::move(walked.error()));
  }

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

  if (auto tokenized = tokenize(walk.command, out.path(), out.count(), tokens); !tokenized) {
    return std::unexpected(ParseErr{ParseErr::BadToken{std::move(tokenized.error())}});
  }

  auto iterator = InputIterator::create(out.count());
  if (!iterator) return fail(std::move(iterator.error()));
  return std::move(*iterator);
}

}  // namespace fanrun
