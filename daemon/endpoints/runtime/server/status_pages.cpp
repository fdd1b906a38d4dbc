#include "daemon/endpoints/runtime/server/status_pages.h"

#include "applib/logger/failure_text.h"
#include "applib/text/charset.h"
#include "kernel/runtime/errors.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <typeinfo>

namespace app::daemon::endpoints::runtime::server {

http::status StatusForFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const quill::runtime::CancellationException&) {
    return http::status::conflict;
  } catch (const quill::util::IllegalArgumentException&) {
    return http::status::bad_request;
  } catch (const NotFoundException& e) {
    return typeid(e) == typeid(NotFoundException) ? http::status::not_found : http::status::internal_server_error;
  } catch (...) {
    return http::status::internal_server_error;
  }
}

void RespondWithFailure(Call& call, const std::exception_ptr& failure) {
  call.respond(StatusForFailure(failure), "text/plain; charset=UTF-8", app::logger::failureText(failure));
}

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[noreturn]] void Unparsable(std::string_view value, const char* why) {
  throw MediaTypeParseException("Bad Content-Type format: " + std::string(value) + " (" + why + ")");
}

std::string Unquote(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

std::optional<std::string> ContentTypeCharset(std::string_view contentType) {
  std::string_view value = contentType;
  if (const auto comma = value.rfind(','); comma != std::string_view::npos) value = value.substr(comma + 1);
  value = Trim(value);
  const auto semicolon = value.find(';');
  const std::string_view type = Trim(value.substr(0, semicolon));
  if (!type.empty() && type != "*") {
    const auto slash = type.find('/');
    if (slash == std::string_view::npos) Unparsable(contentType, "no subtype");
    const auto major = Trim(type.substr(0, slash));
    const auto minor = Trim(type.substr(slash + 1));
    if (major.empty()) Unparsable(contentType, "empty type");
    if (minor.empty()) Unparsable(contentType, "empty subtype");
    if (major.find(' ') != std::string_view::npos || minor.find(' ') != std::string_view::npos) {
      Unparsable(contentType, "space in type");
    }
    if (minor.find('/') != std::string_view::npos) Unparsable(contentType, "'/' in subtype");
  }
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view parameters = value.substr(semicolon + 1);
  while (!parameters.empty()) {
    const auto next = parameters.find(';');
    const auto parameter = parameters.substr(0, next);
    const auto eq = parameter.find('=');
    if (eq != std::string_view::npos) {
      std::string name(Trim(parameter.substr(0, eq)));
      boost::algorithm::to_lower(name);
      if (name == "charset") return app::text::knownCharset(Unquote(parameter.substr(eq + 1)));
    }
    if (next == std::string_view::npos) break;
    parameters.remove_prefix(next + 1);
  }
  return std::nullopt;
}

std::string DecodeCharset(std::string_view bytes, const std::optional<std::string>& charset) {
  return app::text::decodeCharset(bytes, charset);
}

}  // namespace app::daemon::endpoints::runtime::server
