// Placeholder until this module is built.
#include "execution/verbose.hpp"
namespace fanrun::verbose {
void processing_task(Stream&, std::string_view, std::string_view, std::string_view) {}
void task_complete(Stream&, std::string_view, std::string_view, std::string_view) {}
}  // namespace fanrun::verbose
