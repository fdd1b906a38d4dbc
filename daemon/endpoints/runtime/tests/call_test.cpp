/*
 * Checks which memory a Request's fields live in once they have been built on an arena. Both tests
 * lay a monotonic resource over a stack array and construct a Request on it: copies and assigned
 * requests have to own heap memory, while the response made by Call stays in the arena.
 */
#include "daemon/endpoints/runtime/server/call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>

namespace {

namespace server = app::daemon::endpoints::runtime::server;
using server::FieldsAllocator;
using server::Request;

// Fields whose memory is a connection's arena: what is made from them must not point into the arena,
// which the next request overwrites.
TEST(FieldsMemory, CopiesAndAssignmentsOfArenaFieldsKeepTheirOwnMemory) {
  alignas(std::max_align_t) std::array<std::byte, 4096> buffer{};
  // The null upstream makes a request over 4096 bytes throw std::bad_alloc instead of quietly
  // moving to the heap.
  std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size(), std::pmr::null_memory_resource());
  std::optional<Request> copied;
  Request copyAssigned;
  Request moveAssigned;
  {
    // The first tuple holds the body's arguments, the second those of the fields, which take the
    // allocator.
    Request request(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAllocator(&arena)));
    request.target("/probe");
    request.set("X-Probe", "value");
    const Request& seen = request;
    copied.emplace(seen);
    copyAssigned = seen;
    moveAssigned = std::move(request);
  }
  arena.release();
  // release() leaves the old bytes in place, so without this a field still pointing into the arena
  // could compare equal.
  std::fill(buffer.begin(), buffer.end(), std::byte{0x5a});  // the next request's fields
  for (const Request* kept : {&*copied, &copyAssigned, &moveAssigned}) {
    EXPECT_EQ((*kept)["X-Probe"], "value");
    EXPECT_EQ(kept->target(), "/probe");
    EXPECT_EQ(kept->get_allocator().resource(), std::pmr::new_delete_resource());
  }
}

TEST(FieldsMemory, TheAnswerUsesTheRequestsMemory) {
  alignas(std::max_align_t) std::array<std::byte, 4096> buffer{};
  std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size(), std::pmr::null_memory_resource());
  Request request(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAllocator(&arena)));
  request.target("/probe");
  server::Call call(std::move(request), {});
  call.respond(server::http::status::ok, "application/json", "{}");
  EXPECT_EQ(call.response().get_allocator().resource(), &arena);
  EXPECT_EQ(call.response()[server::http::field::content_type], "application/json");
}

}  // namespace
