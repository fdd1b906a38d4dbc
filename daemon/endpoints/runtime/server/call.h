#pragma once
// One HTTP request and its answer, as a route sees it.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace app::daemon::endpoints::runtime::server {

namespace http = boost::beast::http;
// Header fields' memory: a resource the server points at a connection's arena, the heap by default.
// A copy of fields is on the heap, and an assignment keeps each side's own memory, so that fields
// which outlive their request never point into its arena.
template <class T>
class ResourceAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;

  ResourceAllocator() noexcept = default;
  explicit ResourceAllocator(std::pmr::memory_resource* resource) noexcept : resource_(resource) {}
  template <class U>
  ResourceAllocator(const ResourceAllocator<U>& other) noexcept : resource_(other.resource()) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return static_cast<T*>(resource_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { resource_->deallocate(p, n * sizeof(T), alignof(T)); }
  ResourceAllocator select_on_container_copy_construction() const noexcept { return {}; }
  std::pmr::memory_resource* resource() const noexcept { return resource_; }
  template <class U>
  bool operator==(const ResourceAllocator<U>& other) const noexcept {
    return resource_ == other.resource();
  }

 private:
  std::pmr::memory_resource* resource_ = std::pmr::new_delete_resource();
};

using FieldsAllocator = ResourceAllocator<char>;
using Fields = http::basic_fields<FieldsAllocator>;
using Request = http::request<http::string_body, Fields>;
using Response = http::response<http::string_body, Fields>;

using Parameters = std::vector<std::pair<std::string, std::string>>;

class Call {
 public:
  // The response's fields use the request's allocator.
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

  void respond(http::status status, std::string_view contentType, std::string body);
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
