#include "daemon/entities/ids/instant.h"

#include "kernel/base/errors.h"

#include <fmt/format.h>

namespace app::ids {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

[[noreturn]] void refuse(std::string_view text) {
  throw quill::util::IllegalArgumentException("Text '" + std::string(text) + "' could not be parsed as an instant");
}

int number(std::string_view text, size_t at, size_t digits, std::string_view whole) {
  if (at + digits > text.size()) refuse(whole);
  int value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') refuse(whole);
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Instant Instant::ofEpochMilli(int64_t millis) {
  const int64_t seconds = floorDiv(millis, 1000);
  return Instant{seconds, static_cast<int32_t>((millis - seconds * 1000) * 1000000)};
}

Instant Instant::now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t seconds = floorDiv(ns, 1000000000);
  return Instant{seconds, static_cast<int32_t>(ns - seconds * 1000000000)};
}

std::string Instant::text() const {
  const int64_t days = floorDiv(epochSecond, kSecondsPerDay);
  const int64_t secondOfDay = epochSecond - days * kSecondsPerDay;
  const Civil date = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, secondOfDay / 3600,
                                (secondOfDay / 60) % 60, secondOfDay % 60);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "Z";
}

Instant Instant::parse(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss[.fraction](Z|+00:00)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    refuse(text);
  }
  const int year = number(text, 0, 4, text), month = number(text, 5, 2, text), day = number(text, 8, 2, text);
  const int hour = number(text, 11, 2, text), minute = number(text, 14, 2, text), second = number(text, 17, 2, text);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) refuse(text);
  size_t at = 19;
  int32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++digits > 9) refuse(text);
      nanos = nanos * 10 + (text[at++] - '0');
    }
    if (digits == 0) refuse(text);
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  const std::string_view zone = text.substr(at);
  if (zone != "Z" && zone != "z" && zone != "+00:00") refuse(text);
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (civilFromDays(days).day != static_cast<unsigned>(day)) refuse(text);  // no 31st of a short month
  return Instant{days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

bool InstantValue::Equals(const tendrildb::ValueObject& other) const {
  const auto* that = dynamic_cast<const InstantValue*>(&other);
  return that && that->instant == instant;
}

int32_t InstantValue::Hash() const {
  const int64_t mixed = instant.epochSecond * 1000000007LL + instant.nanos;
  return static_cast<int32_t>(mixed ^ (mixed >> 32));
}

namespace {

class InstantSerializerImpl final : public tendrildb::Serializer<InstantPtr> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override { return {"app.ids.Instant", "STRING"}; }
  void Serialize(nlohmann::json& out, const InstantPtr& value) const override { out = value->instant.text(); }
  InstantPtr Deserialize(const nlohmann::json& in) const override {
    if (!in.is_string()) throw quill::util::IllegalArgumentException("An instant is a string, not " + in.dump());
    return InstantValue::of(Instant::parse(in.get<std::string>()));
  }
};

}  // namespace

std::shared_ptr<const tendrildb::Serializer<InstantPtr>> InstantSerializer() {
  static const auto serializer = std::make_shared<InstantSerializerImpl>();
  return serializer;
}

}  // namespace app::ids
