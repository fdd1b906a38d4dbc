// The link entry: scheme check, the attempt parameters read (decoded names) and removed (raw names),
// the routing outcome confirmed, and every other host handed to the fallback as received.

#include "daemon/os/uri/handle_uri.h"
#include "daemon/os/uri/tests/uri_fixture.h"

namespace app::daemon::uri::handler::testing {
namespace {

// Records what the three exits of the link entry received, in call order, so a test can also check
// that an exit was not used.
struct Dispatch {
  std::vector<std::string> routed;
  std::vector<std::string> confirmed;
  std::vector<std::string> fallback;
};

// Handles `link` with a routing stub that answers `taken` (or throws `failure`) and a fallback that
// records its two arguments.
Dispatch dispatch(const std::string& link, bool taken = true, std::exception_ptr failure = nullptr) {
  Dispatch out;
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    // The fallback has to be registered in a change before the link is handled, because looking it
    // up without a registration throws.
    co_await ChangeFuncs::change([&](const ChangeScope& scope) {
      FallbackUriHandler::register_(scope, [&out](std::string text, std::string loggable) -> Task<void> {
        out.fallback.push_back(text + " | " + loggable);
        co_return;
      });
    });
    // The link is recorded before the failure is thrown, so the stub fails at the point where a
    // real route would. The captured locals outlive the call, because InKernel finishes before
    // dispatch returns.
    HandleVelmoraUriFuncs::Route route = [&](Uri uri) -> Task<bool> {
      out.routed.push_back(uri.text());
      if (failure) std::rethrow_exception(failure);
      co_return taken;
    };
    HandleVelmoraUriFuncs::Confirm confirm = [&](std::string id, std::string token, SmartLinkOutcome outcome) {
      out.confirmed.push_back(id + " " + token + " " + wireText(outcome));
    };
    // An exception that the handler lets through leaves dispatch as well; the EXPECT_THROW checks
    // and the catch block further down rely on that.
    co_await HandleVelmoraUriFuncs::handleVelmoraUriInternal(link, route, confirm);
  });
  return out;
}

using Texts = std::vector<std::string>;

TEST(HandleVelmoraUri, ToolLinksAreRoutedWithoutTheirAttemptAndConfirmed) {
  struct Case {
    const char* link;
    const char* routed;
    Texts confirmed;
  };
  // A confirmation needs both parameters with a non-empty value, and the first of repeated ones
  // counts; incomplete attempts are still cut from the routed link. Reading decodes names and
  // values, so attempt%5Fid=a is confirmed, but removal compares the raw name and leaves it in
  // place. Names are case-sensitive. In x=1&&attempt_id=a the empty piece between the ampersands
  // survives, giving "x=1&", while a query with nothing left loses its "?" too.
  const Case cases[] = {
      {"velmora://tool/x?attempt_id=a1&tool=IU&attempt_token=t1", "velmora://tool/x?tool=IU", {"a1 t1 acknowledged"}},
      {"velmora://open?attempt_id=a&attempt_token=t", "velmora://open", {"a t acknowledged"}},
      {"velmora://tool?x=1&&attempt_id=a&attempt_token=t", "velmora://tool?x=1&", {"a t acknowledged"}},
      {"velmora://tool?attempt_id=a&y=2", "velmora://tool?y=2", {}},
      {"velmora://tool?attempt_id=&attempt_token=t", "velmora://tool", {}},
      {"velmora://tool?attempt_id=first&attempt_id=second&attempt_token=t#frag", "velmora://tool#frag", {"first t acknowledged"}},
      {"velmora://tool?attempt%5Fid=a&attempt_token=t", "velmora://tool?attempt%5Fid=a", {"a t acknowledged"}},
      {"velmora://tool?ATTEMPT_ID=a&ATTEMPT_TOKEN=t", "velmora://tool?ATTEMPT_ID=a&ATTEMPT_TOKEN=t", {}},
      {"velmora://tool/p", "velmora://tool/p", {}},
      {"velmora://tool?attempt_id=a+b&attempt_token=t%26u", "velmora://tool", {"a b t&u acknowledged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto out = dispatch(c.link);
    EXPECT_EQ(out.routed, Texts{c.routed});
    EXPECT_EQ(out.confirmed, c.confirmed);
    EXPECT_TRUE(out.fallback.empty());
  }
  // A route that returns false without throwing is still confirmed, with the outcome failed.
  EXPECT_EQ(dispatch("velmora://tool?attempt_id=a&attempt_token=t", false).confirmed, Texts{"a t failed"});
}

TEST(HandleVelmoraUri, RoutingFailuresAreSwallowedOnlyForAttempts) {
  const auto failure = std::make_exception_ptr(quill::util::IllegalStateException("no range"));
  // With an attempt present the exception becomes a failed outcome and dispatch returns normally.
  EXPECT_EQ(dispatch("velmora://tool?attempt_id=a&attempt_token=t", true, failure).confirmed, Texts{"a t failed"});
  // This link carries no attempt, so there is nobody to report the failure to and the exception
  // reaches the caller.
  EXPECT_THROW(dispatch("velmora://tool?x", true, failure), quill::util::IllegalStateException);
  // Cancellation is the exception to the swallowing: it passes through even with a complete
  // attempt, so the surrounding job can still be stopped.
  EXPECT_THROW(dispatch("velmora://tool?attempt_id=a&attempt_token=t", true,
                        std::make_exception_ptr(rt::CancellationException("stop"))),
               rt::CancellationException);
}

TEST(HandleVelmoraUri, OtherHostsGoToTheFallbackAsReceived) {
  // Hosts are matched by exact case, so "Tool" is not a tool link. Its attempt parameters then
  // stay in the text, and no confirmation is sent.
  const Texts links = {"velmora://Tool/x?attempt_id=a&attempt_token=t", "velmora://connect/p?q=1#f", "velmora:/no-host"};
  // The part after the bar is the second argument, the form meant for logs: the link without query
  // and fragment, which keeps an attempt's token out of it.
  const Texts expected = {"velmora://Tool/x?attempt_id=a&attempt_token=t | velmora://Tool/x",
                          "velmora://connect/p?q=1#f | velmora://connect/p", "velmora:/no-host | velmora:/no-host"};
  for (size_t i = 0; i < links.size(); ++i) {
    const auto out = dispatch(links[i]);
    EXPECT_EQ(out.fallback, Texts{expected[i]});
    EXPECT_TRUE(out.routed.empty());
    EXPECT_TRUE(out.confirmed.empty());
  }
}

TEST(HandleVelmoraUri, RefusesOtherSchemesAndUnloggableLinks) {
  // The scheme is compared by exact case and quoted as written; a link without any scheme is
  // reported as "null".
  const std::pair<const char*, const char*> schemes[] = {{"VELMORA://tool", "VELMORA"}, {"https://tool/x", "https"},
                                                         {"//tool/x", "null"}};
  for (const auto& [link, scheme] : schemes) {
    // A try block is used instead of EXPECT_THROW because the message is checked too. ADD_FAILURE
    // catches the case where nothing is thrown.
    try {
      dispatch(link);
      ADD_FAILURE() << link;
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Daemon only handles velmora scheme URIs. Got: ") + scheme);
    }
  }
  // These two have the right scheme and fail with a different exception type: one has no path or
  // host after the scheme, the other contains a raw space.
  EXPECT_THROW(dispatch("velmora:opaque"), app::uri::UriSyntaxException);
  EXPECT_THROW(dispatch("velmora://tool/a b"), app::uri::UriSyntaxException);
}

TEST(HandleVelmoraUri, TheConfirmationEndpointDropsTrailingSlashes) {
  // Any number of trailing slashes is removed before "/confirm" is added, so the three bases give
  // the same address without a double slash.
  for (const char* base : {"https://confirm.test", "https://confirm.test/", "https://confirm.test///"}) {
    const app::daemon::config::DaemonConfig config(nlohmann::json{{"uriHandler.smartLink.endpoint", base}});
    EXPECT_EQ(HandleVelmoraUriFuncs::smartLinkConfirmEndpoint(config), "https://confirm.test/confirm");
  }
  // Without the setting the default is used. The expected value is plain concatenation, so the
  // constant itself must not end in a slash.
  EXPECT_EQ(HandleVelmoraUriFuncs::smartLinkConfirmEndpoint(*app::daemon::config::DaemonConfig::empty()),
            std::string(ConfirmSmartLinkFuncs::DEFAULT_ENDPOINT) + "/confirm");
}

}  // namespace
}  // namespace app::daemon::uri::handler::testing
