/*
 * Turns a problem held in the OpenSSH layer's variant into a REST record or a WebSocket message.
 * Both functions visit the variant and pick the branch at compile time from the held type; a kind
 * added to the source variant stops the build until both have a branch for it.
 */
#include "daemon/remdev/records/problem_conversions.h"

namespace app::daemon::endpoints::remDev {

namespace model = shared::model;
namespace internal = openssh::executable_problem;

model::SshExecutableProblem ExecutableProblemFuncs::toRestRecord(const openssh::SshExecutableProblem& problem) {
  // std::visit needs one result type for every alternative, hence the lambda's explicit return
  // type.
  return std::visit(
      [](const auto& held) -> model::SshExecutableProblem {
        using H = std::remove_cvref_t<decltype(held)>;
        if constexpr (std::is_same_v<H, internal::FailureExitCode>) {
          // The builder throws if a required field stays unset, so each field without a default
          // must be set in the block.
          return model::SshExecutableFailureExitCodeFuncs::SshExecutableFailureExitCode(
              [&](auto& b) { b.set(&model::SshExecutableFailureExitCode::exitCode, held.code); });
        } else if constexpr (std::is_same_v<H, internal::FileNotFound>) {
          // Has nothing to set; a required field added to the record would make this call throw.
          return model::SshExecutableFileNotFoundFuncs::SshExecutableFileNotFound([](auto&) {});
        } else if constexpr (std::is_same_v<H, internal::Generic>) {
          return model::SshExecutableGenericProblemFuncs::SshExecutableGenericProblem(
              [&](auto& b) { b.set(&model::SshExecutableGenericProblem::message, held.message); });
        } else {
          // Depends on H, so it is checked only for types that reach the last branch.
          static_assert(std::is_same_v<H, internal::UnexpectedOutput>);
          return model::SshExecutableUnexpectedOutputFuncs::SshExecutableUnexpectedOutput([](auto&) {});
        }
      },
      problem);
}

// Fills the messages directly by position, with no check for unset fields, so the order of a
// message's members matters here.
ws::SshExecutableProblemWS ExecutableProblemFuncs::toMessage(const openssh::SshExecutableProblem& problem) {
  return std::visit(
      [](const auto& held) -> ws::SshExecutableProblemWS {
        using H = std::remove_cvref_t<decltype(held)>;
        if constexpr (std::is_same_v<H, internal::FailureExitCode>) {
          return ws::ssh_executable_problem::FailureExitCode{held.code};
        } else if constexpr (std::is_same_v<H, internal::FileNotFound>) {
          return ws::ssh_executable_problem::FileNotFound{};
        } else if constexpr (std::is_same_v<H, internal::Generic>) {
          return ws::ssh_executable_problem::Generic{held.message};
        } else {
          static_assert(std::is_same_v<H, internal::UnexpectedOutput>);
          return ws::ssh_executable_problem::UnexpectedOutput{};
        }
      },
      problem);
}

}  // namespace app::daemon::endpoints::remDev
