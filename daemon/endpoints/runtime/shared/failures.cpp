#include "daemon/endpoints/runtime/shared/failures.h"

#include "applib/logger/failure_text.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

namespace app::daemon::endpoints::runtime::shared {

std::string CloseReasonText(const CloseReason& reason) {
  return "CloseReason(reason=" + std::to_string(reason.code) + ", message=" + reason.message + ")";
}

IncomingChannelClosed::IncomingChannelClosed(std::optional<CloseReason> reason)
    : CancellationException("Incoming channel closed with reason: " + (reason ? CloseReasonText(*reason) : std::string("null"))),
      reason_(std::move(reason)) {}

namespace {

std::string RequestMessage(const std::optional<int32_t>& status, const std::optional<std::string>& body) {
  std::string text = "Daemon request failed: status=";
  text += status ? std::to_string(*status) : "null";
  text += ", body=";
  if (!body) {
    text += "null";
  } else if (body->empty()) {
    text += "<empty>";
  } else {
    text += *body;
  }
  return text;
}

bool IsConnectionCode(const boost::system::error_code& code) {
  namespace error = boost::asio::error;
  return code == error::connection_refused || code == error::connection_reset || code == error::connection_aborted ||
         code == error::host_unreachable || code == error::network_unreachable || code == error::timed_out ||
         code == error::broken_pipe || code == error::not_connected || code == error::address_in_use ||
         code == error::eof || code == error::no_such_device || code == boost::beast::error::timeout ||
         code == boost::beast::http::error::end_of_stream || code == boost::system::errc::no_such_file_or_directory;
}

bool IsConnectionFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SocketException&) {
    return true;
  } catch (const SocketTimeoutException&) {
    return true;
  } catch (const ClosedStreamException&) {
    return true;
  } catch (const EndOfStreamException&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return IsConnectionCode(e.code());
  } catch (...) {
    return false;
  }
}

}  // namespace

DaemonRequestException::DaemonRequestException(std::optional<int32_t> status, std::optional<std::string> body,
                                               std::exception_ptr cause)
    : Error(RequestMessage(status, body), std::move(cause)), status_(status), body_(std::move(body)) {}

std::string ShortTypeName(const std::exception_ptr& failure) {
  std::string name = app::logger::failureTypeName(failure);
  // Strip namespaces, but not inside template arguments.
  const auto angle = name.find('<');
  const auto colon = name.rfind("::", angle);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

bool IsConnectionError(const std::exception_ptr& failure) {
  for (auto at = failure; at; at = quill::util::CauseOf(at)) {
    if (IsConnectionFailure(at)) return true;
  }
  return false;
}

}  // namespace app::daemon::endpoints::runtime::shared
