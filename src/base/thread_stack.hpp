#pragma once
// The stack size of every thread the program starts. Left to the platform it would follow the
// stack limit of the shell (8 MiB or more), and under an address-space limit a run would be
// refused worker threads long before it needs to be.

#include <cstddef>

namespace fanrun::thread_stack {

inline constexpr std::size_t size = std::size_t{2} << 20;

// Makes `size` the stack of every thread started from now on without attributes of its own
// (std::thread among them). Called first thing, while no other thread exists. Should the
// platform refuse, threads keep its default stack, which works, only larger.
void set_default();

}  // namespace fanrun::thread_stack
