#include "ombrix/windows/windows_error.h"

#include <cstdio>
#include <map>

namespace ombrix::windows {

std::int32_t HresultFromWin32(std::uint32_t code) {
  if (static_cast<std::int32_t>(code) <= 0) return static_cast<std::int32_t>(code);
  return static_cast<std::int32_t>((code & 0xFFFF) | 0x80070000u);
}

std::uint32_t Win32CodeOf(std::int32_t hresult) {
  const auto bits = static_cast<std::uint32_t>(hresult);
  if ((bits & 0xFFFF0000u) == 0x80070000u) return bits & 0xFFFF;
  return bits;
}

std::string TextOf(const WindowsFailure& failure) {
  if (!failure.hresult) return failure.text;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(*failure.hresult));
  return failure.text.empty() ? std::string(code) : failure.text + " (" + code + ")";
}

WindowsFailure WithContext(WindowsFailure failure, const std::string& context) {
  failure.text = failure.text.empty() ? context : context + ": " + failure.text;
  return failure;
}

namespace {

std::optional<FsKind> KindOfCode(std::uint32_t code) {
  static const std::map<std::uint32_t, FsKind> kKinds{
      {2, FsKind::kDoesNotExist},     {3, FsKind::kDoesNotExist},      {53, FsKind::kDoesNotExist},
      {67, FsKind::kDoesNotExist},    {5, FsKind::kPermissionDenied},  {32, FsKind::kPermissionDenied},
      {33, FsKind::kPermissionDenied}, {15, FsKind::kNotDirectory},    {267, FsKind::kNotDirectory},
      {206, FsKind::kNameTooLong},    {80, FsKind::kAlreadyExists},    {183, FsKind::kAlreadyExists},
      {145, FsKind::kDirectoryNotEmpty},
  };
  auto found = kKinds.find(code);
  if (found == kKinds.end()) return std::nullopt;
  return found->second;
}

const std::set<FsKind>& KindsOf(FsOperation operation) {
  using K = FsKind;
  static const std::map<FsOperation, std::set<FsKind>> kAccepted{
      {FsOperation::kStat, {K::kDoesNotExist, K::kPermissionDenied, K::kNotDirectory, K::kNameTooLong}},
      {FsOperation::kSameFile, {K::kDoesNotExist, K::kPermissionDenied, K::kNotDirectory, K::kNameTooLong}},
      {FsOperation::kFileStore, {K::kDoesNotExist, K::kPermissionDenied, K::kNameTooLong}},
      {FsOperation::kCreateSymlink, {K::kAlreadyExists, K::kDoesNotExist, K::kNotDirectory, K::kPermissionDenied}},
      {FsOperation::kDelete, {K::kDoesNotExist, K::kPermissionDenied, K::kDirectoryNotEmpty}},
      {FsOperation::kChangeAttributes, {K::kDoesNotExist, K::kPermissionDenied, K::kNameTooLong}},
  };
  return kAccepted.at(operation);
}

}  // namespace

FsKind ClassifyWindowsError(const WindowsFailure& failure, FsOperation operation) {
  if (!failure.hresult) return FsKind::kOther;
  auto kind = KindOfCode(Win32CodeOf(*failure.hresult));
  if (!kind || !KindsOf(operation).contains(*kind)) return FsKind::kOther;
  return *kind;
}

int StatErrorNumberOf(FsKind kind) {
  switch (kind) {
    case FsKind::kDoesNotExist: return 1;
    case FsKind::kPermissionDenied: return 2;
    case FsKind::kNotDirectory: return 3;
    case FsKind::kNameTooLong: return 8;
    default: return 0;
  }
}

}  // namespace ombrix::windows
