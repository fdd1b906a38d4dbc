#include "ombrix/service/search/literal_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>

namespace ombrix::service::search {

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool IsLetter(char lower) { return lower >= 'a' && lower <= 'z'; }

// How common a byte is in source code and prose, commonest first (a letter counts in both cases);
// bytes left out are the rarest.
constexpr std::string_view kByCommonness =
    " \n\tetaoinsrlcdu_hmp().,;f*=/gy-b0v1wk\"x2#>{}<:3q4[]58&769j+|z!'?\\@%$^~`";

std::size_t Rarity(char lower) {
  auto at = kByCommonness.find(lower);
  return at == std::string_view::npos ? kByCommonness.size() : at;
}

}  // namespace

std::optional<LiteralScan> LiteralScan::Make(const std::vector<std::string>& literals) {
  if (literals.empty() || literals.size() > kMostLiterals) return std::nullopt;
  LiteralScan scan;
  for (const auto& text : literals) {
    if (text.size() < 2) return std::nullopt;
    Literal literal;
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      literal.lower += AsciiLower(c);
    }
    // The rarest byte, then the rarest of the others; on a tie the later one, which spreads the pair.
    std::vector<std::size_t> order(text.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return Rarity(literal.lower[a]) > Rarity(literal.lower[b]) || (Rarity(literal.lower[a]) == Rarity(literal.lower[b]) && a > b);
    });
    literal.first = order[0];
    literal.second = order[1];
    scan.longest_ = std::max(scan.longest_, text.size());
    scan.literals_.push_back(std::move(literal));
  }
  return scan;
}

bool LiteralScan::AnyAt(const char* at, std::size_t room) const {
  for (const auto& literal : literals_) {
    if (literal.lower.size() > room) continue;
    std::size_t i = 0;
    while (i < literal.lower.size() && AsciiLower(at[i]) == literal.lower[i]) ++i;
    if (i == literal.lower.size()) return true;
  }
  return false;
}

std::size_t LiteralScan::Find(std::string_view text, std::size_t from) const {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t at = from;
#if defined(__SSE2__)
  // Per string: the two bytes to compare, and what is or-ed into the text's bytes first (the case bit
  // of a letter, so that both cases agree).
  struct Probe {
    std::size_t first, second;
    __m128i first_byte, first_fold, second_byte, second_fold;
  };
  std::array<Probe, kMostLiterals> probes;
  const std::size_t count = literals_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& literal = literals_[i];
    const char a = literal.lower[literal.first], b = literal.lower[literal.second];
    probes[i] = {literal.first,
                 literal.second,
                 _mm_set1_epi8(a),
                 _mm_set1_epi8(IsLetter(a) ? 0x20 : 0),
                 _mm_set1_epi8(b),
                 _mm_set1_epi8(IsLetter(b) ? 0x20 : 0)};
  }
  // Blocks of 16 starting positions, while every byte a probe reads lies in the text.
  for (; at + 16 + longest_ <= size; at += 16) {
    __m128i hits = _mm_setzero_si128();
    for (std::size_t i = 0; i < count; ++i) {
      const Probe& probe = probes[i];
      __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + probe.first)), probe.first_fold);
      __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + probe.second)), probe.second_fold);
      hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(a, probe.first_byte), _mm_cmpeq_epi8(b, probe.second_byte)));
    }
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (AnyAt(data + start, size - start)) return start;
    }
  }
#endif
  for (; at < size; ++at)
    if (AnyAt(data + at, size - at)) return at;
  return std::string_view::npos;
}

}  // namespace ombrix::service::search
