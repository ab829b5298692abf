// Placeholder until this module is built.
#include "run.hpp"
namespace fanrun {
bool run(Args, InputIterator) { return true; }
}  // namespace fanrun
