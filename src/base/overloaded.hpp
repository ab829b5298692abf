#pragma once
// One visitor from several lambdas, for std::visit over the tagged types.

namespace fanrun {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Not every compiler deduces the lambdas' types from an aggregate's initializers on its own.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace fanrun
