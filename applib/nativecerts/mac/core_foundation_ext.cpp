/*
 * Looks up CoreFoundation's functions, constants and type identifiers by name, stores them in one
 * Functions record, and forwards calls to them. The constructor hands bind() to a OnceBinding, and
 * wrappers reach the resulting record through functions(). That access sits inside callNative, so
 * a binding failure that surfaces there arises under the name of the function being called.
 * References are passed through without being retained or released, so ownership follows
 * CoreFoundation's own naming rule. The end of the code gives the plain Error value its text form
 * and its hash.
 */
#include "applib/nativecerts/mac/core_foundation_ext.h"

#include <functional>

#include "kernel/base/errors.h"

namespace app::nativecerts::mac {
namespace {

// The identifiers are not exported as constants but returned by getter functions, so each getter
// is looked up and called once during binding.
CFTypeID typeId(const NativeLibrary& library, const std::string& name) {
  return callNative(name, [&] { return library.downcall<CFTypeID()>(name)(); });
}

// Reads the reference stored in an exported variable and has CoreFoundation confirm its value
// before it is used. A mismatch throws, for example "Expected kCFBooleanTrue to be true, but got
// false", and so stops the binding.
const void* resolveBoolean(const NativeLibrary& library, const std::string& name, bool expected) {
  const void* reference = library.pointerVariable(name);
  return callNative("CFBooleanGetValue", [&] {
    // CoreFoundation's Boolean is one unsigned byte, so every non-zero value counts as true.
    const bool actual = library.downcall<uint8_t(const void*)>("CFBooleanGetValue")(reference) != 0;
    if (actual != expected) {
      const auto word = [](bool value) { return value ? std::string("true") : std::string("false"); };
      throw quill::util::IllegalStateException("Expected " + name + " to be " + word(expected) + ", but got " +
                                               word(actual));
    }
    return reference;
  });
}

}  // namespace

// Builds the whole record or none of it: an exception from one step leaves before Functions is
// constructed.
CoreFoundationExt::Functions CoreFoundationExt::bind(const std::string& path) {
  NativeLibrary l(path);
  auto release = l.downcall<void(P)>("CFRelease");
  auto getTypeId = l.downcall<CFTypeID(P)>("CFGetTypeID");
  auto equal = l.downcall<uint8_t(P, P)>("CFEqual");
  auto copyDescription = l.downcall<P(P)>("CFCopyDescription");
  const CFTypeID array = typeId(l, "CFArrayGetTypeID"), dictionary = typeId(l, "CFDictionaryGetTypeID"),
                 string = typeId(l, "CFStringGetTypeID"), number = typeId(l, "CFNumberGetTypeID"),
                 data = typeId(l, "CFDataGetTypeID"), error = typeId(l, "CFErrorGetTypeID");
  const void* booleanTrue = resolveBoolean(l, "kCFBooleanTrue", true);
  auto arrayCreate = l.downcall<P(P, P, CFIndex, P)>("CFArrayCreate");
  auto arrayGetCount = l.downcall<CFIndex(P)>("CFArrayGetCount");
  auto arrayGetValueAtIndex = l.downcall<P(P, CFIndex)>("CFArrayGetValueAtIndex");
  // The callback tables are structures, and CoreFoundation wants their address, so symbol() is
  // used here, while kCFBooleanTrue is a variable whose content is needed and goes through
  // pointerVariable().
  const void* arrayCallBacks = l.symbol("kCFTypeArrayCallBacks");
  auto dictionaryCreate = l.downcall<P(P, P, P, CFIndex, P, P)>("CFDictionaryCreate");
  auto dictionaryGetCount = l.downcall<CFIndex(P)>("CFDictionaryGetCount");
  auto dictionaryGetValue = l.downcall<P(P, P)>("CFDictionaryGetValue");
  const void* keyCallBacks = l.symbol("kCFTypeDictionaryKeyCallBacks");
  const void* valueCallBacks = l.symbol("kCFTypeDictionaryValueCallBacks");
  auto stringCreateWithBytes = l.downcall<P(P, P, CFIndex, uint32_t, uint8_t)>("CFStringCreateWithBytes");
  auto stringGetLength = l.downcall<CFIndex(P)>("CFStringGetLength");
  auto stringGetMaximumSizeForEncoding = l.downcall<CFIndex(CFIndex, uint32_t)>("CFStringGetMaximumSizeForEncoding");
  auto stringGetCString = l.downcall<uint8_t(P, void*, CFIndex, uint32_t)>("CFStringGetCString");
  auto numberGetValue = l.downcall<uint8_t(P, CFIndex, void*)>("CFNumberGetValue");
  auto dataGetLength = l.downcall<CFIndex(P)>("CFDataGetLength");
  auto dataGetBytePtr = l.downcall<P(P)>("CFDataGetBytePtr");
  auto errorGetDomain = l.downcall<P(P)>("CFErrorGetDomain");
  auto errorGetCode = l.downcall<CFIndex(P)>("CFErrorGetCode");
  auto errorCopyDescription = l.downcall<P(P)>("CFErrorCopyDescription");
  // This initialisation goes by position, so the order has to match the fields of Functions.
  // Several neighbours have the same type, such as the six type identifiers or the two dictionary
  // callback tables, and swapping them would still compile but give wrong answers. A new function
  // needs its field and its value at the same place in both lists.
  return Functions{l,
                   release,
                   getTypeId,
                   equal,
                   copyDescription,
                   array,
                   dictionary,
                   string,
                   number,
                   data,
                   error,
                   booleanTrue,
                   arrayCreate,
                   arrayGetCount,
                   arrayGetValueAtIndex,
                   arrayCallBacks,
                   dictionaryCreate,
                   dictionaryGetCount,
                   dictionaryGetValue,
                   keyCallBacks,
                   valueCallBacks,
                   stringCreateWithBytes,
                   stringGetLength,
                   stringGetMaximumSizeForEncoding,
                   stringGetCString,
                   numberGetValue,
                   dataGetLength,
                   dataGetBytePtr,
                   errorGetDomain,
                   errorGetCode,
                   errorCopyDescription};
}

// The path is captured by value because the closure is handed on and must not depend on the
// constructor's parameter, which is gone once construction ends.
CoreFoundationExt::CoreFoundationExt(std::string path)
    : functions_("CoreFoundation", [path] { return bind(path); }) {}

// One shared object for the default path, created on first use; a binding to another path needs an
// object of its own.
CoreFoundationExt& CoreFoundationExt::instance() {
  static CoreFoundationExt instance;
  return instance;
}

// Gives up one reference. Call it once for each result of a Create or Copy function, and not for
// results of Get functions, which are borrowed.
void CoreFoundationExt::CFRelease(CFTypeRef object) {
  callNative("CFRelease", [&] { functions().release(object); });
}
CFTypeID CoreFoundationExt::CFGetTypeID(CFTypeRef object) {
  return callNative("CFGetTypeID", [&] { return functions().getTypeId(object); });
}
bool CoreFoundationExt::CFEqual(CFTypeRef first, CFTypeRef second) {
  return callNative("CFEqual", [&] { return functions().equal(first, second) != 0; });
}
// The description is a new string that the caller has to release.
CFTypeRef CoreFoundationExt::CFCopyDescription(CFTypeRef object) {
  return callNative("CFCopyDescription", [&] { return functions().copyDescription(object); });
}
// values points to count consecutive references. With kCFTypeArrayCallBacks the array retains its
// elements, so the caller still releases its own references to them.
CFTypeRef CoreFoundationExt::CFArrayCreate(CFTypeRef allocator, const void* values, CFIndex count,
                                           const void* callBacks) {
  return callNative("CFArrayCreate", [&] { return functions().arrayCreate(allocator, values, count, callBacks); });
}
CFIndex CoreFoundationExt::CFArrayGetCount(CFTypeRef array) {
  return callNative("CFArrayGetCount", [&] { return functions().arrayGetCount(array); });
}
// The element is borrowed from the array; retain it if it has to outlive the array. The index must
// be from 0 to count - 1, as no check is made here.
CFTypeRef CoreFoundationExt::CFArrayGetValueAtIndex(CFTypeRef array, CFIndex index) {
  return callNative("CFArrayGetValueAtIndex", [&] { return functions().arrayGetValueAtIndex(array, index); });
}
// keys and values are parallel arrays of count entries, where keys[i] belongs to values[i].
CFTypeRef CoreFoundationExt::CFDictionaryCreate(CFTypeRef allocator, const void* keys, const void* values,
                                                CFIndex count, const void* keyCallBacks, const void* valueCallBacks) {
  return callNative("CFDictionaryCreate", [&] {
    return functions().dictionaryCreate(allocator, keys, values, count, keyCallBacks, valueCallBacks);
  });
}
CFIndex CoreFoundationExt::CFDictionaryGetCount(CFTypeRef dictionary) {
  return callNative("CFDictionaryGetCount", [&] { return functions().dictionaryGetCount(dictionary); });
}
// Gives null for a missing key; a found value is borrowed from the dictionary.
CFTypeRef CoreFoundationExt::CFDictionaryGetValue(CFTypeRef dictionary, CFTypeRef key) {
  return callNative("CFDictionaryGetValue", [&] { return functions().dictionaryGetValue(dictionary, key); });
}
// count is in bytes, not characters: "é" in UTF-8 needs 2. The bytes need no terminating NUL.
CFTypeRef CoreFoundationExt::CFStringCreateWithBytes(CFTypeRef allocator, const void* bytes, CFIndex count,
                                                     uint32_t encoding, bool isExternalRepresentation) {
  return callNative("CFStringCreateWithBytes", [&] {
    return functions().stringCreateWithBytes(allocator, bytes, count, encoding, isExternalRepresentation ? 1 : 0);
  });
}
// Counts UTF-16 code units, so the result is not a buffer size; pass it through
// CFStringGetMaximumSizeForEncoding first.
CFIndex CoreFoundationExt::CFStringGetLength(CFTypeRef string) {
  return callNative("CFStringGetLength", [&] { return functions().stringGetLength(string); });
}
// The result leaves out the terminating NUL, so a buffer for CFStringGetCString needs one byte
// more.
CFIndex CoreFoundationExt::CFStringGetMaximumSizeForEncoding(CFIndex length, uint32_t encoding) {
  return callNative("CFStringGetMaximumSizeForEncoding",
                    [&] { return functions().stringGetMaximumSizeForEncoding(length, encoding); });
}
// Returns false when the conversion fails or the buffer, counted with its NUL, is too small; the
// buffer's content should not be used then.
bool CoreFoundationExt::CFStringGetCString(CFTypeRef string, void* buffer, CFIndex bufferSize, uint32_t encoding) {
  return callNative("CFStringGetCString",
                    [&] { return functions().stringGetCString(string, buffer, bufferSize, encoding) != 0; });
}
// value must point to storage of the kind numberType names, an int64_t for kCFNumberSInt64Type. A
// false result means the number did not convert exactly.
bool CoreFoundationExt::CFNumberGetValue(CFTypeRef number, CFIndex numberType, void* value) {
  return callNative("CFNumberGetValue", [&] { return functions().numberGetValue(number, numberType, value) != 0; });
}
CFIndex CoreFoundationExt::CFDataGetLength(CFTypeRef data) {
  return callNative("CFDataGetLength", [&] { return functions().dataGetLength(data); });
}
// The pointer leads into the data object itself, so copy the bytes before releasing it and read no
// more than CFDataGetLength reports.
const void* CoreFoundationExt::CFDataGetBytePtr(CFTypeRef data) {
  return callNative("CFDataGetBytePtr", [&] { return functions().dataGetBytePtr(data); });
}
// The domain is borrowed from the error, unlike the description from CFErrorCopyDescription, which
// the caller releases.
CFTypeRef CoreFoundationExt::CFErrorGetDomain(CFTypeRef error) {
  return callNative("CFErrorGetDomain", [&] { return functions().errorGetDomain(error); });
}
CFIndex CoreFoundationExt::CFErrorGetCode(CFTypeRef error) {
  return callNative("CFErrorGetCode", [&] { return functions().errorGetCode(error); });
}
CFTypeRef CoreFoundationExt::CFErrorCopyDescription(CFTypeRef error) {
  return callNative("CFErrorCopyDescription", [&] { return functions().errorCopyDescription(error); });
}

// An absent description still gets its quotes: no texts and code 5 give "Error{domain=null,
// code=5, description='null'}".
std::string toString(const CoreFoundationExt::Error& error) {
  return "Error{domain=" + error.domain.value_or("null") + ", code=" + std::to_string(error.code) +
         ", description='" + error.description.value_or("null") + "'}";
}

// Combines the same three fields that operator== compares, so equal errors hash alike. An absent
// text counts as 0 and a present one as its hash times 31 plus 1, so a text whose hash is 0 still
// differs from an absent one. Where the integer hash is the value itself, code 5 without texts
// gives (0 * 31 + 5) * 31 + 0 = 155.
size_t CoreFoundationErrorHash::operator()(const CoreFoundationExt::Error& error) const {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? std::hash<std::string>{}(*value) * 31 + 1 : size_t{0};
  };
  return (text(error.domain) * 31 + std::hash<int64_t>{}(error.code)) * 31 + text(error.description);
}

}  // namespace app::nativecerts::mac
