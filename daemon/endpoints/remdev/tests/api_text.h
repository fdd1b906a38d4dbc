#pragma once
// A value as the local API writes it, for the remote-development area's tests.

#include "daemon/endpoints/runtime/json/api_json.h"

#include <string>

namespace app::daemon::endpoints::remDev::server {

template <class T>
std::string json(const T& value) {
  return runtime::shared::JsonFuncs::apiJson().encode(value);
}

}  // namespace app::daemon::endpoints::remDev::server
