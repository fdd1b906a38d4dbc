/*
 * Checks how request parameters, query strings, charsets, failure statuses and WebSocket close
 * reasons are worked out, mostly through tables of inputs and expected results. The parameter
 * tests build a call from a raw target, so each value passes through query decoding before it is
 * converted. Failures are compared by exception type and exact message text. The status table ties
 * in with this: the exception type thrown for a bad parameter decides the status of the answer.
 */
#include "daemon/endpoints/runtime/server/close_message.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/status_pages.h"

#include "kernel/runtime/errors.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace server = app::daemon::endpoints::runtime::server;
using server::Call;
using server::QueriesFuncs;
using server::QueryPair;
using server::RequiredParameterFuncs;

Call CallFor(const std::string& target, server::Parameters pathParameters = {}) {
  server::Request request(server::http::verb::get, target, 11);
  return Call(std::move(request), std::move(pathParameters));
}

// Catches only E. Another exception type escapes to the test framework and fails the test, and a
// call that throws nothing gives a text that matches no expected message. A comparison of the
// result therefore checks both the type and the message.
template <class E, class F>
std::string FailureMessage(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(Parameters, NamesIgnoreCaseAndTheFirstValueCounts) {
  // The first two names differ only in case, so 42 wins over 9 by position, not by exact spelling.
  // A name without "=" is present with an empty value, unlike an absent one, and both %20 and +
  // decode to a space.
  const auto call = CallFor("/p/7?processid=42&processId=9&empty=&flag&name=a%20b+c", {{"value", "7"}});
  EXPECT_EQ(RequiredParameterFuncs::requiredLongParameter(call, "processId"), 42);
  EXPECT_EQ(RequiredParameterFuncs::requiredParameter(call, "VALUE"), "7");
  EXPECT_EQ(RequiredParameterFuncs::requiredParameter(call, "empty"), "");
  EXPECT_EQ(RequiredParameterFuncs::optionalParameter(call, "flag"), "");
  EXPECT_EQ(RequiredParameterFuncs::optionalParameter(call, "name"), "a b c");
  EXPECT_EQ(RequiredParameterFuncs::optionalParameter(call, "absent"), std::nullopt);
  EXPECT_EQ(call.path(), "/p/7");
  EXPECT_EQ(FailureMessage<quill::util::IllegalArgumentException>(
                [&] { RequiredParameterFuncs::requiredParameter(call, "workspaceId"); }),
            "Parameter 'workspaceId' is required");
}

TEST(Parameters, LongParameterAcceptsOnlyDecimalSixtyFourBitIntegers) {
  struct Case {
    const char* value;
    std::optional<int64_t> expected;
  };
  // Values are raw query text, so a plus sign has to be written %2B; a bare + would arrive as a
  // space and test something else.
  const Case cases[] = {
      {"42", 42},
      {"%2B42", 42},  // "+42"
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"%2042", std::nullopt},  // " 42"
      {"4.2", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"%2B", std::nullopt},
      {"-", std::nullopt},
      {"%2B-5", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto call = CallFor(std::string("/x?processId=") + c.value);
    if (c.expected) {
      EXPECT_EQ(RequiredParameterFuncs::requiredLongParameter(call, "processId"), *c.expected);
    } else {
      // The message quotes the decoded value, so the expectation reads it back from the call:
      // "%2042" is reported as ' 42'. The dereference is valid because the name is in each query,
      // even where its value is empty.
      const auto received = *call.parameter("processId");
      EXPECT_EQ(FailureMessage<quill::util::IllegalArgumentException>(
                    [&] { RequiredParameterFuncs::requiredLongParameter(call, "processId"); }),
                "Parameter 'processId' must be a number, but was '" + received + "'");
    }
  }
}

TEST(Parameters, BooleansInAnyCaseAndInvalidStateOtherwise) {
  struct Case {
    const char* query;
    std::optional<bool> expected;
    // Separates the two meanings of an empty expected value: a missing parameter gives nullopt
    // without failing, while a malformed one throws.
    bool fails;
  };
  for (const auto& c : {Case{"?b=TRUE", true, false}, Case{"?b=False", false, false}, Case{"", std::nullopt, false},
                        Case{"?b=1", std::nullopt, true}, Case{"?b=yes", std::nullopt, true}, Case{"?b=", std::nullopt, true}}) {
    SCOPED_TRACE(c.query);
    const auto call = CallFor(std::string("/x") + c.query);
    if (c.fails) {
      const auto value = *call.parameter("b");
      // A bad boolean throws a different type from a bad number. By the status table below, that
      // makes it a 500 instead of a 400.
      EXPECT_EQ(FailureMessage<quill::util::IllegalStateException>(
                    [&] { RequiredParameterFuncs::optionalBooleanParameter(call, "b"); }),
                "Parameter 'b' must be a boolean, but was '" + value + "'");
    } else {
      EXPECT_EQ(RequiredParameterFuncs::optionalBooleanParameter(call, "b"), c.expected);
    }
  }
}

TEST(Queries, QueryStringDropsAbsentValuesAndEscapesNothing) {
  EXPECT_EQ(QueriesFuncs::queryString({QueryPair("id", 5), QueryPair("workspaceId", std::nullopt)}), "?id=5");
  // An absent name is written as the text null, whereas an absent value drops its pair. The &
  // inside the value stays bare, so this output would not parse back into the same pairs.
  EXPECT_EQ(QueriesFuncs::queryString({QueryPair("q", std::string("a b&c")), QueryPair(std::nullopt, true)}), "?q=a b&c&null=true");
  EXPECT_EQ(QueriesFuncs::queryString({}), "");
  // With each pair dropped, the leading "?" goes too.
  EXPECT_EQ(QueriesFuncs::queryString({QueryPair("a", std::optional<int>()), QueryPair("b", std::nullopt)}), "");
}

TEST(ContentType, CharsetAndMalformedValues) {
  struct Case {
    const char* value;
    std::optional<std::string> charset;
    // Tells a value that parses but yields no charset, such as the unknown name klingon, from one
    // that throws.
    bool parses;
  };
  const Case cases[] = {
      {"application/json", std::nullopt, true},
      {"text/plain", std::nullopt, true},
      {"application/json; charset=ISO-8859-1", "ISO-8859-1", true},
      {"application/json; charset=\"utf-8\"", "UTF-8", true},
      {"application/json; charset=klingon", std::nullopt, true},
      {"text/html, application/json;charset=latin1", "ISO-8859-1", true},
      {"*", std::nullopt, true},
      {"", std::nullopt, true},
      {"json", std::nullopt, false},
      {"application/", std::nullopt, false},
      {"/json", std::nullopt, false},
      {"app lication/json", std::nullopt, false},
      {"application/json/x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.parses) {
      EXPECT_EQ(server::ContentTypeCharset(c.value), c.charset);
    } else {
      EXPECT_THROW(server::ContentTypeCharset(c.value), server::MediaTypeParseException);
    }
  }
  // The single byte E9 is é in ISO-8859-1 and becomes two bytes in UTF-8. Without a charset the
  // UTF-8 input comes back unchanged.
  EXPECT_EQ(server::DecodeCharset("caf\xe9", std::string("ISO-8859-1")), "café");
  EXPECT_EQ(server::DecodeCharset("café", std::nullopt), "café");
}

TEST(StatusPages, StatusFollowsTheFailureKind) {
  struct Case {
    std::exception_ptr failure;
    int status;
  };
  // Derives from the 404 exception yet is expected to give 500, so the mapping goes by exact type.
  // A handler that caught the base class would break this row.
  class NotFoundSubkind : public server::NotFoundException {
   public:
    using NotFoundException::NotFoundException;
  };
  const Case cases[] = {
      {std::make_exception_ptr(quill::util::IllegalArgumentException("x")), 400},
      {std::make_exception_ptr(quill::util::IllegalStateException("x")), 500},
      {std::make_exception_ptr(quill::runtime::CancellationException("x")), 409},
      {std::make_exception_ptr(server::NotFoundException("x")), 404},
      {std::make_exception_ptr(NotFoundSubkind("x")), 500},
      {std::make_exception_ptr(server::BadRequestException("x")), 500},
      {std::make_exception_ptr(std::runtime_error("x")), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(server::StatusForFailure(c.failure)), c.status);
}

TEST(CloseMessage, CutsAtOneHundredTwentyThreeBytesOnCharacterBoundaries) {
  const auto reason = [](const std::string& message) {
    return server::CloseMessage(std::make_exception_ptr(quill::util::IllegalStateException(message)));
  };
  EXPECT_EQ(reason("short"), "IllegalStateException: short");
  const std::string prefix = "IllegalStateException: ";  // 23 bytes
  // The limit of 123 bytes covers the whole reason, type name included: 123 - 23 leaves 100 bytes
  // of message. A WebSocket control frame carries at most 125 bytes, two of which are the close
  // code.
  EXPECT_EQ(reason(std::string(200, 'a')), prefix + std::string(100, 'a'));
  // Two-byte letters: 100 bytes leave room for 50 of them.
  std::string twoByte;
  for (int i = 0; i < 80; ++i) twoByte += "é";
  const auto cut = reason(twoByte);
  EXPECT_EQ(cut.size(), 123u);
  // Three-byte letters: 33 fit in 100 bytes (99), the 34th would not.
  std::string threeByte;
  for (int i = 0; i < 60; ++i) threeByte += "✓";
  EXPECT_EQ(reason(threeByte).size(), 23u + 99u);
  // Each invalid byte becomes its own "?", so FF gives one and ED A0 80 gives three. The literal
  // is split because b and c are hex digits and would otherwise be read as part of the escapes
  // before them.
  EXPECT_EQ(server::CutUtf8("a\xff" "b\xed\xa0\x80" "c"), "a?b???c");  // a lone surrogate is not a character
  EXPECT_EQ(server::CloseMessage(std::make_exception_ptr(quill::util::IllegalStateException())),
            "IllegalStateException: null");
}

}  // namespace
