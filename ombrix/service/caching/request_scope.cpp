/*
 * Keeps the enclosing request ids in a per-thread pointer to an immutable list, where null means
 * no enclosing computation.
 */
#include "ombrix/service/caching/request_scope.h"

#include <algorithm>

namespace ombrix::service::caching::request_scope {

namespace {
thread_local RequestIdList current;
}

const RequestIdList& Current() { return current; }

RequestIdList Swap(RequestIdList list) {
  std::swap(current, list);
  return list;
}

bool Contains(RequestId id) { return current && std::find(current->begin(), current->end(), id) != current->end(); }

RequestIdList Extended(RequestId id) {
  // Other holders may share the current list, so a copy grows: from 7, adding 9 yields 7, 9.
  auto list = current ? std::make_shared<std::vector<RequestId>>(*current) : std::make_shared<std::vector<RequestId>>();
  list->push_back(id);
  return list;
}

std::size_t Depth() { return current ? current->size() : 0; }

}  // namespace ombrix::service::caching::request_scope
