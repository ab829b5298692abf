// Args::parse: the command line into a run.

#include "arguments/args.hpp"

#include "arguments/disk_buffer.hpp"
#include "arguments/options.hpp"
#include "init/home.hpp"

namespace fanrun {

std::expected<InputIterator, ParseErr> Args::parse(std::span<const char* const> argv) {
  auto path = data_file("unprocessed");
  if (!path) return std::unexpected(ParseErr{ParseErr::File{FileErr{FileErr::Path{}}}});
  auto writer = DiskBuffer{*path}.write();
  if (!writer) {
    return std::unexpected(
        ParseErr{ParseErr::File{FileErr{FileErr::Open{std::move(*path), writer.error()}}}});
  }
  if (argv.size() <= 1) return std::unexpected(ParseErr{ParseErr::NoArguments{}});

  // The option state: it ends for good at the first argument that is not an option.
  std::size_t index = 1;
  while (index < argv.size()) {
    auto text = argument_text(argv, index);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text->starts_with('-')) break;
    auto next = apply_option(*this, argv, index);
    if (!next) return std::unexpected(std::move(next.error()));
    index = *next;
  }

  auto iterator = InputIterator::create(0);
  if (!iterator) return std::unexpected(ParseErr{ParseErr::File{std::move(iterator.error())}});
  return std::move(*iterator);
}

}  // namespace fanrun
