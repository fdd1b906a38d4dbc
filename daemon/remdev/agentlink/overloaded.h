#pragma once
// A visitor made of several lambdas, one per alternative.

namespace app::daemon::endpoints::remDev::server::detail {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace app::daemon::endpoints::remDev::server::detail
