/*
 * Turns a Status into the text fields that carry it, and parses or looks up such fields.
 * StatusFields is the main path out: it writes the code as a number, passes the message through
 * PercentEncode and the details through Base64Unpadded, then filters the metadata with
 * IsReservedHeader. The functions share no state and depend only on their arguments.
 */
#include "ombrix/transport/grpc_status.h"

#include <array>

namespace ombrix::transport {

std::string_view CodeName(StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",         "Cancelled",          "Unknown",         "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",     "DataLoss",        "Unauthenticated"};
  auto index = static_cast<std::size_t>(code);
  // The names are in the order of the enum's values. A negative code becomes a huge index in the
  // unsigned cast, so it also ends up as "Unknown".
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

std::string DebugString(const Status& status) {
  std::string out = "Status { code: ";
  out += CodeName(status.code);
  out += ", message: \"";
  for (char c : status.message) {
    // Only quotes and backslashes are escaped; a line break in the message is copied as it is.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"";
  if (!status.details.empty()) out += ", details: " + std::to_string(status.details.size()) + " bytes";
  out += " }";
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps bytes from 0x80 up positive, which the range test and the
  // kHex index need; byte 0xC3 becomes %C3 and '%' becomes %25.
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'. A cut-off "%4" or an invalid "%zz" is kept
    // literally instead of failing, while "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string Base64Unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, read out as four 6-bit indexes from the top: "Man"
    // becomes "TWFu".
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the missing low bits being zero ("M" gives "TQ"), and
  // two bytes fill three ("Ma" gives "TWE"). No '=' is added.
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  // The last character is the unit, so 2 to 9 characters mean one to eight digits, and amount
  // stays at or below 99999999.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::string_view digits = value.substr(0, value.size() - 1);
  std::int64_t amount = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Case matters: "5M" is five minutes and "5m" five milliseconds.
  switch (value.back()) {
    case 'H': return duration_cast<nanoseconds>(hours(amount));
    case 'M': return duration_cast<nanoseconds>(minutes(amount));
    case 'S': return duration_cast<nanoseconds>(seconds(amount));
    case 'm': return duration_cast<nanoseconds>(milliseconds(amount));
    case 'u': return duration_cast<nanoseconds>(microseconds(amount));
    case 'n': return nanoseconds(amount);
    default: return std::nullopt;
  }
}

bool IsReservedHeader(std::string_view name) {
  return name == "te" || name == "user-agent" || name == "content-type" || name == "grpc-message" ||
         name == "grpc-message-type" || name == "grpc-status";
}

Metadata StatusFields(const Status& status) {
  Metadata out;
  out.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) out.emplace_back("grpc-message", PercentEncode(status.message));
  if (!status.details.empty()) out.emplace_back("grpc-status-details-bin", Base64Unpadded(status.details));
  for (const auto& [name, value] : status.metadata) {
    // The details name is tested separately because IsReservedHeader does not list it; a metadata
    // entry of that name is dropped even when the status has no details.
    if (!IsReservedHeader(name) && name != "grpc-status-details-bin") out.emplace_back(name, value);
  }
  return out;
}

const std::string* FindField(const Metadata& fields, std::string_view name) {
  // The match is exact, case included, and the returned pointer refers into `fields`, so it must
  // not outlive that list or a change to it.
  for (const auto& [key, value] : fields)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace ombrix::transport
