#pragma once
// One HTTP request and its answer, as a route sees it.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::daemon::endpoints::runtime::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

using Parameters = std::vector<std::pair<std::string, std::string>>;

class Call {
 public:
  Call(Request request, Parameters pathParameters);

  const Request& request() const { return request_; }
  // The target's path, without the query.
  const std::string& path() const { return path_; }
  // Path parameters of the matched route, then the query's, percent-decoded, in order.
  const Parameters& parameters() const { return parameters_; }
  // The first value of the parameter, names compared without regard to letter case.
  std::optional<std::string> parameter(std::string_view name) const;
  // The matched route's path parameters, ahead of the query's.
  void setPathParameters(Parameters pathParameters);

  void respond(http::status status, std::string contentType, std::string body);
  // 204, no body.
  void respondNoContent();
  // The status alone: no content type, empty body.
  void respondStatus(http::status status);
  bool responded() const { return responded_; }
  Response& response() { return response_; }

  std::map<std::string, std::string>& attributes() { return attributes_; }

 private:
  Request request_;
  std::string path_;
  Parameters parameters_;
  Response response_;
  bool responded_ = false;
  std::map<std::string, std::string> attributes_;
};

// Percent-decoding of a query or path component; "+" is a space in queries.
std::string DecodeComponent(std::string_view text, bool plusIsSpace);
// The name=value pairs of a query text (without the "?").
Parameters ParseQuery(std::string_view query);

}  // namespace app::daemon::endpoints::runtime::server
