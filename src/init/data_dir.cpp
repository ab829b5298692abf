// Placeholder until this module is built.
#include "init/data_dir.hpp"
namespace fanrun::init {
std::expected<void, FileErr> prepare_data_directory() { return {}; }
}  // namespace fanrun::init
