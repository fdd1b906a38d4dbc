#include "daemon/endpoints/runtime/server/call.h"

#include <boost/algorithm/string/predicate.hpp>

namespace app::daemon::endpoints::runtime::server {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeComponent(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

Parameters ParseQuery(std::string_view query) {
  Parameters out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace_back(DecodeComponent(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : DecodeComponent(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Call::Call(Request request, Parameters pathParameters)
    : request_(std::move(request)),
      parameters_(std::move(pathParameters)),
      response_(std::piecewise_construct, std::make_tuple(), std::make_tuple(request_.get_allocator())) {
  const std::string_view target(request_.target().data(), request_.target().size());
  const auto question = target.find('?');
  path_ = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    for (auto& pair : ParseQuery(target.substr(question + 1))) parameters_.push_back(std::move(pair));
  }
  response_.version(request_.version());
  response_.keep_alive(request_.keep_alive());
}

std::optional<std::string> Call::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters_) {
    if (boost::algorithm::iequals(key, name)) return value;
  }
  return std::nullopt;
}

void Call::setPathParameters(Parameters pathParameters) {
  for (auto& pair : parameters_) pathParameters.push_back(std::move(pair));
  parameters_ = std::move(pathParameters);
}

void Call::respond(http::status status, std::string_view contentType, std::string body) {
  response_.result(status);
  response_.set(http::field::content_type, contentType);
  response_.body() = std::move(body);
  response_.prepare_payload();
  responded_ = true;
}

void Call::respondNoContent() { respondStatus(http::status::no_content); }

void Call::respondStatus(http::status status) {
  response_.result(status);
  response_.body().clear();
  response_.prepare_payload();
  responded_ = true;
}

}  // namespace app::daemon::endpoints::runtime::server
