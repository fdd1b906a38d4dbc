/*
 * Puts checks around the CoreFoundation calls made through cf_, so that a null object or one of
 * the wrong type raises an exception before the framework reads it. The readers start with
 * requireType, which itself starts with requireNonNull; text, numbers and data are copied into
 * plain C++ values. Fresh references from the create functions pass through requireNonNull before
 * the caller gets them.
 */
#include "applib/nativecerts/mac/core_foundation_ext_util.h"

#include <limits>
#include <stdexcept>

namespace app::nativecerts::mac {

CoreFoundationExtUtil& CoreFoundationExtUtil::instance() {
  static CoreFoundationExtUtil instance;
  return instance;
}

// CFRelease crashes on null, so an OwnedRef whose slot was never filled depends on this test.
void CoreFoundationExtUtil::release(CFTypeRef object) {
  if (object) cf_.CFRelease(object);
}

CFTypeRef CoreFoundationExtUtil::requireNonNull(CFTypeRef object) {
  if (!object) throw quill::util::IllegalStateException("The native framework returned a null object");
  return object;
}

void CoreFoundationExtUtil::requireType(CFTypeRef object, CFTypeID expected) {
  // The null test comes first because CFGetTypeID reads the object and cannot take null.
  requireNonNull(object);
  const CFTypeID actual = cf_.CFGetTypeID(object);
  if (actual != expected) {
    throw quill::util::TypeErrorException("Expected CFTypeID " + std::to_string(expected) + ", got " +
                                          std::to_string(actual));
  }
}

bool CoreFoundationExtUtil::equal(CFTypeRef first, CFTypeRef second) {
  requireNonNull(first);
  requireNonNull(second);
  return cf_.CFEqual(first, second);
}

int64_t CoreFoundationExtUtil::getArrayCount(CFTypeRef array) {
  requireType(array, cf_.arrayTypeId());
  return cf_.CFArrayGetCount(array);
}

int64_t CoreFoundationExtUtil::getDictionaryCount(CFTypeRef dictionary) {
  requireType(dictionary, cf_.dictionaryTypeId());
  return cf_.CFDictionaryGetCount(dictionary);
}

CFTypeRef CoreFoundationExtUtil::getValue(CFTypeRef dictionary, CFTypeRef key) {
  requireType(dictionary, cf_.dictionaryTypeId());
  // A null result is handed on, not raised: it is how callers learn that the key is absent.
  return cf_.CFDictionaryGetValue(dictionary, key);
}

CFTypeRef CoreFoundationExtUtil::getValueAtIndex(CFTypeRef array, int64_t index) {
  const int64_t count = getArrayCount(array);
  // With a count of 3, indexes 0 to 2 pass and 3 raises; CFArrayGetValueAtIndex has no error
  // result for a bad index.
  if (index < 0 || index >= count) {
    throw quill::util::IndexOutOfBoundsException("Array index " + std::to_string(index) + ", count " +
                                                 std::to_string(count));
  }
  return cf_.CFArrayGetValueAtIndex(array, index);
}

std::string CoreFoundationExtUtil::getDescription(CFTypeRef object) {
  requireNonNull(object);
  // The copied description is owned here, and OwnedRef releases it even when stringValue throws.
  OwnedRef description(*this, requireNonNull(cf_.CFCopyDescription(object)));
  return stringValue(description.get());
}

std::string CoreFoundationExtUtil::stringValue(CFTypeRef string) {
  requireType(string, cf_.stringTypeId());
  const CFIndex length = cf_.CFStringGetLength(string);
  const CFIndex maximum = cf_.CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8);
  // Adding one for the terminator would overflow at this value. A maximum of 9 gives a buffer of
  // 10.
  if (maximum == std::numeric_limits<CFIndex>::max()) throw std::overflow_error("string buffer size");
  const CFIndex size = maximum + 1;
  std::string buffer(static_cast<size_t>(size), '\0');
  if (!cf_.CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) {
    throw quill::util::IllegalStateException("CFStringGetCString failed");
  }
  // The buffer has worst-case size, so it is cut at the first null character, at the latest the
  // terminator that CFStringGetCString wrote.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

int64_t CoreFoundationExtUtil::longValue(CFTypeRef number) {
  requireType(number, cf_.numberTypeId());
  int64_t cell = 0;
  // The call reports false when the number does not fit without loss, so 1.5 raises here instead
  // of becoming 1.
  if (!cf_.CFNumberGetValue(number, kCFNumberSInt64Type, &cell)) {
    throw quill::util::IllegalStateException("CFNumberGetValue failed");
  }
  return cell;
}

std::string CoreFoundationExtUtil::getBytes(CFTypeRef data) {
  requireType(data, cf_.dataTypeId());
  const CFIndex length = cf_.CFDataGetLength(data);
  // Empty data returns early because its byte pointer may be null, which requireNonNull would
  // reject.
  if (length == 0) return {};
  const auto* bytes = static_cast<const char*>(requireNonNull(cf_.CFDataGetBytePtr(data)));
  return std::string(bytes, static_cast<size_t>(length));
}

CFTypeRef CoreFoundationExtUtil::createString(std::string_view text) {
  const std::string bytes(text);  // exactly the encoding's bytes; the count says where it ends
  // Bytes that are not valid UTF-8 give a null string, which becomes an exception here.
  return requireNonNull(cf_.CFStringCreateWithBytes(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()),
                                                    kCFStringEncodingUTF8, false));
}

CFTypeRef CoreFoundationExtUtil::createArray(const std::vector<CFTypeRef>& values) {
  for (const auto value : values) {
    if (!value) throw NullReferenceException(std::nullopt, nullptr);
  }
  // CFArrayCreate wants a mutable array of pointers, hence the copy. The callbacks make the new
  // array retain its elements, so the caller still has to release its own references.
  std::vector<CFTypeRef> slots(values);
  return requireNonNull(cf_.CFArrayCreate(nullptr, slots.data(), static_cast<CFIndex>(slots.size()),
                                          cf_.kCFTypeArrayCallBacks()));
}

CFTypeRef CoreFoundationExtUtil::createDictionary(const std::vector<std::pair<CFTypeRef, CFTypeRef>>& entries) {
  std::vector<CFTypeRef> keys, values;
  for (const auto& [key, value] : entries) {
    if (!key || !value) throw NullReferenceException(std::nullopt, nullptr);
    keys.push_back(key);
    values.push_back(value);
  }
  return requireNonNull(cf_.CFDictionaryCreate(nullptr, keys.data(), values.data(),
                                               static_cast<CFIndex>(entries.size()),
                                               cf_.kCFTypeDictionaryKeyCallBacks(),
                                               cf_.kCFTypeDictionaryValueCallBacks()));
}

CoreFoundationExt::Error CoreFoundationExtUtil::toError(CFTypeRef error) {
  requireType(error, cf_.errorTypeId());
  // The description is owned and must be released, while the domain is borrowed from error; both
  // are copied into strings before the function returns.
  OwnedRef description(*this, requireNonNull(cf_.CFErrorCopyDescription(error)));
  std::string domain = stringValue(requireNonNull(cf_.CFErrorGetDomain(error)));
  const CFIndex code = cf_.CFErrorGetCode(error);
  return CoreFoundationExt::Error{std::move(domain), code, stringValue(description.get())};
}

}  // namespace app::nativecerts::mac
