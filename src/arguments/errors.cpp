// Placeholder until this module is built.
#include <cstdlib>
#include "arguments/errors.hpp"
namespace fanrun {
std::string text_of(const FileErr&) { return {}; }
std::string text_of(const TokenErr&) { return {}; }
std::string text_of(const ParseErr&) { return {}; }
void report_init_error(FileErr, Stream::Guard&) {}
void report_parse_error(ParseErr) { std::_Exit(1); }
}  // namespace fanrun
