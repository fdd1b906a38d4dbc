#pragma once
// What the record tests share: the local API's JSON settings, reading one value from a text, and the
// message of the failure that an action raises.

#include "daemon/endpoints/runtime/json/api_json.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remdev_records_test {

namespace shared = app::daemon::endpoints::runtime::shared;

inline const shared::Json& api() { return shared::JsonFuncs::apiJson(); }

// One value of T from a JSON text, with no path added to a failure of the outermost value.
template <class T>
T read(std::string_view text) {
  return api().fromTree<T>(shared::Json::parse(text));
}

template <class F>
std::string failureOf(F action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

template <class T>
std::string readFailure(std::string_view text) {
  return failureOf([&] { read<T>(text); });
}

// Each value is written as its text, and the text reads back as the value.
template <class Family>
void expectWritesAndReadsBack(const std::vector<std::pair<Family, std::string>>& cases) {
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(api().encode(value), text);
    EXPECT_EQ(api().decode<Family>(text), value) << text;
  }
}

}  // namespace remdev_records_test
