#pragma once
// One visitor from several lambdas, for std::visit over the tagged types.

namespace fanrun {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace fanrun
