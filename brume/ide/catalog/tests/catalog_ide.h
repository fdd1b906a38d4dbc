/*
 * Tests drive the library over one connection: requests go out as JSON-RPC lines built by hand,
 * and answers are picked from the incoming messages by predicates given to await. The notice for a
 * dispatched action carries an origin with its clientSeq, while change takes only notices without
 * an origin, so the two waits never accept each other's messages.
 */
#pragma once
// The IDE's side of a catalogue channel for the catalogue tests: actions and their fate, published
// changes, and answers to the registry downloads the library asks for.
#include <openssl/evp.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "brume/ide/json/reader.h"
#include "brume/ide/json/value.h"
#include "brume/ide/tests/ide_connection.h"

namespace brume::catalog::testing {

using json::Value;

// EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
// the + 1: 4 bytes need 4 * 2 + 1 = 9. The returned length leaves out the NUL, so the resize drops
// it.
inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string sha256_hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    static const char* hex = "0123456789abcdef";
    out += hex[d[i] >> 4], out += hex[d[i] & 15];
  }
  return out;
}

inline const char* kRegistry = R"({"version":"1","agents":[
  {"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"package":"p"}}}]})";

inline const char* kGovernance =
    R"({"publication":"current","identity":{"kind":"unmanaged"},"registry":{"kind":"ready","value":{"kind":"builtIn"}},)"
    R"("customAgentsAllowed":{"kind":"ready","value":true}})";

// Gives null as soon as a step is absent or not an object; an empty path gives v itself.
inline const Value* member(const Value& v, std::initializer_list<const char*> path) {
  const Value* at = &v;
  for (const char* key : path) {
    if (!at || !at->is_object()) return nullptr;
    at = at->find(key);
  }
  return at;
}

// Strings come back without quotes and other values as JSON text, so a clientSeq of 7 compares
// equal to std::to_string(7).
inline std::string text_at(const Value& v, std::initializer_list<const char*> path) {
  const Value* at = member(v, path);
  return at && at->is_string() ? at->as_string() : json::write(at ? *at : Value());
}

struct Ide : IdeConnection {
  using IdeConnection::IdeConnection;
  int next_seq = 1;

  // The fate of a dispatched action: its rejection reason, or "" when accepted.
  std::string act(const std::string& uri, const std::string& action) {
    const int seq = next_seq++;
    // Both strings are spliced in unescaped: action must be a complete JSON object.
    EXPECT_EQ(lib.send_text(c, R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":")" + uri +
                                     R"(","clientSeq":)" + std::to_string(seq) + R"(,"action":)" + action + "}}\n"),
              0);
    Value notice = await([&](const Value& m) {
      return text_at(m, {"method"}) == "action" && text_at(m, {"params", "origin", "clientSeq"}) == std::to_string(seq);
    });
    const Value* why = member(notice, {"params", "rejectionReason"});
    return why && why->is_string() ? why->as_string() : "";
  }
  // The next published change of `type` that `want` accepts.
  Value change(const std::string& type, const std::function<bool(const Value&)>& want = {}) {
    Value m = await([&](const Value& m) {
      if (text_at(m, {"method"}) != "action" || member(m, {"params", "origin"})) return false;
      const Value* a = member(m, {"params", "action"});
      return a && text_at(*a, {"type"}) == type && (!want || want(*a));
    });
    // The predicate has already required an action, so the pointer is not null; the return copies
    // it out of the local m.
    return *member(m, {"params", "action"});
  }
  Value download_request() {
    // The id is required because respond dereferences it.
    return await([](const Value& m) { return text_at(m, {"method"}) == "x-brume-ide/acpRegistryDownload" && m.find("id"); });
  }
  // body is a member with its key, such as "result":{...}, without outer braces.
  void respond(const Value& request, const std::string& body) {
    EXPECT_EQ(lib.send_text(c, R"({"jsonrpc":"2.0","id":)" + json::write(*request.find("id")) + "," + body + "}\n"), 0);
  }
  void answer_good(const Value& request) {
    respond(request, R"("result":{"data":")" + base64(kRegistry) + R"(","encoding":"base64"})");
  }
};

// An error with reason "timeout" and message "m" gives "timeout: m".
inline std::string reason(const Value& e) {
  return text_at(e, {"data", "reason"}) + ": " + text_at(e, {"message"});
}

}  // namespace brume::catalog::testing
