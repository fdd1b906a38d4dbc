#pragma once
// A record without fields: one value, equal only to itself, whose text form is its bare name. A second
// argument is its tag as a case of a tagged family (`kTag`, which the JSON codecs read).
//
//   QUILL_SINGLETON_KIND(Cancel)
//   QUILL_SINGLETON_KIND(ConnectionRefused, "connection_refused")

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/base/record.h"

#define QUILL_SINGLETON_KIND(Name, ...)                                                           \
  struct Name {                                                                                   \
    __VA_OPT__(static constexpr std::string_view kTag = __VA_ARGS__;)                             \
    bool operator==(const Name&) const = default;                                                 \
  };                                                                                              \
  BOOST_DESCRIBE_STRUCT(Name, (), ())                                                             \
  [[maybe_unused]] inline void QuillText(std::string& out, const Name&) { out += #Name; }         \
  [[maybe_unused]] inline int32_t QuillHash(const Name&) { return ::quill::records::TextHash(#Name); }
