#pragma once
// One visitor made of several lambdas, for std::visit over the closed families of this module.

namespace app::daemon::ombrix {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace app::daemon::ombrix
