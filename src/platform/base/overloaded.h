// Overloaded{lambdas...}: one visitor for std::visit out of several lambdas.
#pragma once

namespace velkor {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 16 (the Android NDK's and Xcode's) does not deduce aggregate bases
// without the guide.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace velkor
