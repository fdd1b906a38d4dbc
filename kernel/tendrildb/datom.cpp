/*
 * Hashes a datom and renders it as text; ToString and the stream operator both go through
 * QuillText, so their texts agree.
 */
#include "kernel/tendrildb/datom.h"

namespace tendrildb {

int32_t QuillHash(const Datom& d) {
  using quill::records::ValueHash;
  // The sum runs in uint32_t because overflow wraps there, while overflow of a signed integer
  // would be undefined.
  uint32_t h = static_cast<uint32_t>(d.eid);
  h = 31 * h + static_cast<uint32_t>(ValueHash(d.attr));
  h = 31 * h + static_cast<uint32_t>(d.value.Hash());
  h = 31 * h + static_cast<uint32_t>(ValueHash(d.tx));
  h = 31 * h + static_cast<uint32_t>(ValueHash(d.added));
  return static_cast<int32_t>(h);
}

void QuillText(std::string& out, const Datom& d) {
  out += "Datom[";
  out += std::to_string(d.eid);
  out += ", ";
  out += quill::records::RecordText(d.attr);
  out += ", ";
  out += d.value.Text();
  out += ", ";
  out += std::to_string(d.tx);
  out += d.added ? ", true]" : ", false]";
}

std::string ToString(const Datom& d) {
  std::string out;
  QuillText(out, d);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Datom& d) { return os << ToString(d); }

}  // namespace tendrildb
