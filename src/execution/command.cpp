// Placeholder until this module is built.
#include <cerrno>
#include "execution/command.hpp"
namespace fanrun::command {
std::vector<std::string> split_into_args(std::string_view) { return {}; }
std::expected<Child, SysError> get_command_output(std::string_view, bool, bool) { return std::unexpected(SysError::from_errno(ENOSYS)); }
std::expected<int, SysError> get_command_status(std::string_view, bool, bool) { return std::unexpected(SysError::from_errno(ENOSYS)); }
std::expected<int, SysError> wait_for(Child&) { return 0; }
}  // namespace fanrun::command
