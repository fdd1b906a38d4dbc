#include "ombrix/service/processes/environment_traces.h"

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

namespace ombrix::service::processes {

namespace {
constexpr std::string_view kTarget = "ombrix_service::processes";
}  // namespace

boost::asio::awaitable<std::string> TracedLoginShell(boost::asio::awaitable<std::string> lookup) {
  auto span =
      logging::SpanIfEnabled(logging::Level::Debug, "ombrix::-env_var::get_user_login_shell", kTarget);
  auto shell = co_await lifecycle::InSpan(std::move(span), std::move(lookup));
  OMBRIX_DEBUG(kTarget, "", {logging::Str("return", shell)});
  co_return shell;
}

boost::asio::awaitable<EnvOutcome> TracedEnvironment(EnvMode mode, boost::asio::awaitable<EnvOutcome> body) {
  auto span = logging::SpanIfEnabled(logging::Level::Debug, "ombrix::-env_var::get_environment_variables",
                                     kTarget, {logging::Raw("mode", NameOf(mode))});
  auto outcome = co_await lifecycle::InSpan(std::move(span), std::move(body));
  OMBRIX_DEBUG(kTarget, "",
               {logging::Raw("return", outcome.index() == 0
                                           ? "Ok(" + std::to_string(std::get<0>(outcome).size()) + " entries)"
                                           : "Err(" + logging::DebugQuote(std::get<1>(outcome)) + ")")});
  co_return outcome;
}

boost::asio::awaitable<std::vector<std::string>> TracedExeSearch(
    std::string binary_name, boost::asio::awaitable<std::vector<std::string>> search) {
  auto span = logging::SpanIfEnabled(logging::Level::Debug, "ombrix::-exec::find_exe_in_path", kTarget,
                                     {logging::Str("binary_name", binary_name)});
  auto found = co_await lifecycle::InSpan(std::move(span), std::move(search));
  std::string text = "[";
  for (const auto& path : found) text += (text.size() > 1 ? ", " : "") + logging::DebugQuote(path);
  OMBRIX_DEBUG(kTarget, "", {logging::Raw("return", text + "]")});
  co_return found;
}

}  // namespace ombrix::service::processes
