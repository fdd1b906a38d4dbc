#pragma once
// A fieldless record that stands for one fixed value: equal to every other of its type, a fixed hash,
// and its bare name as its text form ("LoggedOut", "Downloading").

#include "kernel/base/record.h"

#include <string_view>

#define TOOLAGENT_BARE_NAME_RECORD(Name, tag)                                                \
  struct Name {                                                                              \
    static constexpr std::string_view kTag = tag;                                            \
    bool operator==(const Name&) const = default;                                            \
  };                                                                                         \
  QUILL_RECORD(Name)                                                                         \
  [[maybe_unused]] inline void QuillText(std::string& out, const Name&) { out += #Name; }    \
  [[maybe_unused]] inline int32_t QuillHash(const Name&) { return ::quill::records::TextHash(#Name); }
