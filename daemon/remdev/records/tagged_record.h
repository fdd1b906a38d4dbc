/*
 * Generates small record structs, each from one macro line: a static tag, value-initialised
 * members, a defaulted equality, and a QUILL_RECORD line that lists the members in the order
 * given. The digit in the macro name has to match the number of type and name pairs passed.
 */
#pragma once
// One line per tagged record of one to three members: the struct with its tag (its serial name), its
// equality and its description.
//
//   REMDEV_TAGGED_RECORD_2(DownloadFailed, "downloadFailed", std::string, url, std::optional<std::string>, reason)

#include "kernel/base/record.h"

#include <string_view>

// kTag is static, so equality compares the members alone, and the tag is not among the names
// handed to QUILL_RECORD.
#define REMDEV_TAGGED_RECORD_1(Name, tag, T1, m1)   \
  struct Name {                                     \
    static constexpr std::string_view kTag = tag;   \
    T1 m1{};                                        \
    bool operator==(const Name&) const = default;   \
  };                                                \
  QUILL_RECORD(Name, m1)

// A type with a bare comma, such as std::pair<int, int>, would split into two macro arguments;
// give it an alias first.
#define REMDEV_TAGGED_RECORD_2(Name, tag, T1, m1, T2, m2) \
  struct Name {                                           \
    static constexpr std::string_view kTag = tag;         \
    T1 m1{};                                              \
    T2 m2{};                                              \
    bool operator==(const Name&) const = default;         \
  };                                                      \
  QUILL_RECORD(Name, m1, m2)

#define REMDEV_TAGGED_RECORD_3(Name, tag, T1, m1, T2, m2, T3, m3) \
  struct Name {                                                   \
    static constexpr std::string_view kTag = tag;                 \
    T1 m1{};                                                      \
    T2 m2{};                                                      \
    T3 m3{};                                                      \
    bool operator==(const Name&) const = default;                 \
  };                                                              \
  QUILL_RECORD(Name, m1, m2, m3)
