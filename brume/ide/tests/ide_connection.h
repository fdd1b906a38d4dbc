#pragma once
// The IDE's side of one connection to the built library: it initializes, sends requests and picks
// the messages it waits for out of what arrives, keeping the others for later waits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

#include "brume/ide/json/reader.h"
#include "brume/ide/json/value.h"
#include "brume/ide/tests/ide_library.h"

class IdeConnection {
 public:
  using Value = brume::json::Value;

  explicit IdeConnection(IdeLibrary& library = IdeLibrary::get()) : lib(library) {
    EXPECT_EQ(lib.connect(&c), 0);
    EXPECT_EQ(lib.send_text(c, kInitialize), 0);
    await([](const Value& m) { return IdOf(m) == "1"; });
  }
  ~IdeConnection() { lib.disconnect(c); }
  IdeConnection(const IdeConnection&) = delete;
  IdeConnection& operator=(const IdeConnection&) = delete;

  // The first message, kept or arriving, that `want` accepts; a status line fails the test.
  Value await(const std::function<bool(const Value&)>& want) {
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      if (want(*it)) {
        Value v = *it;
        seen.erase(it);
        return v;
      }
    }
    for (;;) {
      const std::string line = lib.next_line(c, pending);
      if (std::getenv("BRUME_TEST_TRACE")) std::fprintf(stderr, "<< %s\n", line.c_str());
      if (line.rfind("status ", 0) == 0) {
        ADD_FAILURE() << line;
        return Value();
      }
      Value v = brume::json::parse(line);
      if (want(v)) return v;
      seen.push_back(std::move(v));
    }
  }
  // Sends a request on `channel` with further params `members` and gives its id.
  int send_request(const std::string& method, const std::string& channel, const std::string& members) {
    const int id = next_id++;
    EXPECT_EQ(lib.send_text(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                                                 R"(","params":{"channel":")" + channel + "\"" +
                                                 (members.empty() ? "" : "," + members) + "}}\n"),
              0);
    return id;
  }
  // The result or the error object of request `id`.
  Value reply(int id) {
    Value r = await([&](const Value& m) { return !m.find("method") && IdOf(m) == std::to_string(id); });
    if (const Value* result = r.find("result")) return *result;
    return r.find("error") ? *r.find("error") : r;
  }
  Value call(const std::string& method, const std::string& channel, const std::string& members) {
    return reply(send_request(method, channel, members));
  }
  // The next request the library makes of the IDE.
  Value host_request(const std::string& method) {
    return await([&](const Value& m) { return m.find("method") && m.find("method")->as_string() == method && m.find("id"); });
  }
  void respond(const Value& request, const std::string& result) {
    EXPECT_EQ(lib.send_text(c, R"({"jsonrpc":"2.0","id":)" + brume::json::write(*request.find("id")) +
                                                 R"(,"result":)" + result + "}\n"),
              0);
  }

  IdeLibrary& lib;
  uint64_t c = 0;

 private:
  // A numeric id as its text, or "" for none.
  static std::string IdOf(const Value& m) {
    const Value* id = m.find("id");
    return id && id->is_unsigned() ? std::to_string(id->as_unsigned()) : "";
  }

  std::string pending;
  std::deque<Value> seen;
  int next_id = 100;
};
