#pragma once
// A few ASCII strings looked for at once, ASCII case ignored: the quick pass of a content search,
// whose hits the full expression then confirms line by line. Each string is found by two of its
// rarer bytes compared 16 positions at a time, and a pair that agrees is checked byte by byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::service::search {

class LiteralScan {
 public:
  static constexpr std::size_t kMostLiterals = 8;

  // Nothing for no strings, more than kMostLiterals, or a string shorter than 2 bytes or with a byte
  // outside ASCII.
  static std::optional<LiteralScan> Make(const std::vector<std::string>& literals);

  // The first position at or after `from` where one of the strings begins (ASCII case ignored), or
  // npos.
  std::size_t Find(std::string_view text, std::size_t from) const;

 private:
  // One string: its lowercase bytes, and the two positions in it whose bytes are compared first.
  struct Literal {
    std::string lower;
    std::size_t first = 0, second = 0;
  };

  bool AnyAt(const char* at, std::size_t room) const;

  std::vector<Literal> literals_;
  std::size_t longest_ = 0;
};

}  // namespace ombrix::service::search
