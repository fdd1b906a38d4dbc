#pragma once
// An inclusive, validated range of TCP ports.

#include <cstdint>
#include <string>

#include "kernel/base/errors.h"

namespace app::network {

using quill::util::IllegalArgumentException;
// "Port range should be in range [1, 65535]"
QUILL_DECLARE_ERROR(PortOutOfRangeException, IllegalArgumentException);
// "Lower bound of port range is bigger than upper bound"
QUILL_DECLARE_ERROR(InvalidPortRangeException, IllegalArgumentException);

class PortRange {
 public:
  PortRange(int32_t from, int32_t to);

  int32_t from() const { return from_; }
  int32_t to() const { return to_; }

  class Iterator {
   public:
    using value_type = int32_t;
    using difference_type = std::ptrdiff_t;
    explicit Iterator(int32_t port = 0) : port_(port) {}
    int32_t operator*() const { return port_; }
    Iterator& operator++() {
      ++port_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(port_++); }
    bool operator==(const Iterator&) const = default;

   private:
    int32_t port_;
  };
  Iterator begin() const { return Iterator(from_); }
  Iterator end() const { return Iterator(to_ + 1); }

  bool operator==(const PortRange&) const = default;
  int32_t hashCode() const { return static_cast<int32_t>(31u * static_cast<uint32_t>(from_) + static_cast<uint32_t>(to_)); }
  std::string toString() const { return "PortRange(" + std::to_string(from_) + ", " + std::to_string(to_) + ")"; }

 private:
  int32_t from_;
  int32_t to_;
};

}  // namespace app::network
