// Options: switches, the job count, and the help, version and CPU-count texts.

#include "arguments/options.hpp"

#include <cstdlib>
#include <string>

#include "arguments/args.hpp"
#include "arguments/help.hpp"
#include "arguments/jobs.hpp"
#include "base/utf8.hpp"
#include "base/streams.hpp"

namespace fanrun {
namespace {

// Prints one of the fixed texts and ends the process with status 0. A failed write changes
// nothing: the text ends with a line feed, so nothing is left buffered either way.
[[noreturn]] void print_and_exit(std::string_view text) {
  standard_output().lock().write(text);
  std::_Exit(0);
}

[[noreturn]] void print_help() {
  std::string text(help_text());
  text.push_back('\n');
  print_and_exit(text);
}

[[noreturn]] void print_cpu_count() { print_and_exit(std::to_string(online_cpu_count()) + "\n"); }

ParseErr invalid(std::string_view argument) {
  return ParseErr{ParseErr::InvalidArgument{std::string(argument)}};
}

// The jobs option whose value is the next argument.
std::expected<std::size_t, ParseErr> jobs_from_next(Args& args, std::span<const char* const> argv,
                                                    std::size_t index) {
  if (index + 1 >= argv.size()) return std::unexpected(ParseErr{ParseErr::JobsNoValue{}});
  auto value = argument_text(argv, index + 1);
  if (!value) return std::unexpected(std::move(value.error()));
  auto count = jobs::parse(*value);
  if (!count) return std::unexpected(std::move(count.error()));
  args.ncores = *count;
  return index + 2;
}

std::expected<std::size_t, ParseErr> long_option(Args& args, std::span<const char* const> argv,
                                                 std::size_t index, std::string_view option) {
  if (option == "--help") print_help();
  if (option == "--version") print_and_exit(version_text());
  if (option == "--num-cpu-cores") print_cpu_count();
  if (option == "--jobs") return jobs_from_next(args, argv, index);
  if (option == "--ungroup") {
    args.grouped = false;
  } else if (option == "--no-shell") {
    args.uses_shell = false;
  } else if (option == "--quiet") {
    args.quiet = true;
  } else if (option == "--verbose") {
    args.verbose = true;
  } else {
    return std::unexpected(invalid(option));
  }
  return index + 1;
}

// A group of short letters, acted on left to right: "h" ends the process before any later
// letter is looked at, so «-hx» prints the help while «-xh» is an invalid argument.
std::expected<std::size_t, ParseErr> short_group(Args& args, std::size_t index,
                                                 std::string_view option) {
  for (char letter : option.substr(1)) {
    switch (letter) {
      case 'h':
        print_help();
      case 'n':
        args.uses_shell = false;
        break;
      case 'q':
        args.quiet = true;
        break;
      case 'u':
        args.grouped = false;
        break;
      case 'v':
        args.verbose = true;
        break;
      default:
        return std::unexpected(invalid(option));
    }
  }
  return index + 1;
}

}  // namespace

std::expected<std::string_view, ParseErr> argument_text(std::span<const char* const> argv,
                                                        std::size_t index) {
  std::string_view text(argv[index]);
  // Running on a mangled name would be worse than a clear error.
  if (!utf8::is_valid(text)) return std::unexpected(invalid(utf8::to_lossy(text)));
  return text;
}

std::expected<std::size_t, ParseErr> apply_option(Args& args, std::span<const char* const> argv,
                                                  std::size_t index) {
  auto text = argument_text(argv, index);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view option = *text;
  if (option.size() < 2) return std::unexpected(invalid(option));  // "-" alone
  if (option[1] == '-') return long_option(args, argv, index, option);
  if (option[1] == 'j') {
    if (option.size() == 2) return jobs_from_next(args, argv, index);
    auto count = jobs::parse(option.substr(2));
    if (!count) return std::unexpected(std::move(count.error()));
    args.ncores = *count;
    return index + 1;
  }
  return short_group(args, index, option);
}

}  // namespace fanrun
