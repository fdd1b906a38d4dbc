/*
 * Declares a typed C++ face over CoreFoundation's C interface, so that callers can use it without
 * linking to the framework. Accessors and wrappers share one immutable Functions record, reached
 * through functions() and filled by bind(). References are raw pointers without automatic release,
 * so callers must balance Create and Copy results with CFRelease. The nested Error holds copied
 * values and needs no such care.
 */
#pragma once
// CoreFoundation bound by name through the native call layer: twenty functions, three callback
// tables, kCFBooleanTrue and six type identifiers, all made in one initialisation per library object.
// The wrappers pass their arguments through and judge nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "applib/nativecerts/native_library.h"

namespace app::nativecerts::mac {

using CFTypeRef = const void*;
using CFIndex = int64_t;
using CFTypeID = int64_t;

inline constexpr uint32_t kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFIndex kCFNumberSInt64Type = 4;

class CoreFoundationExt {
 public:
  static constexpr const char* kDefaultPath = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";

  // An error in CoreFoundation's terms, as plain values.
  struct Error {
    // Absent and empty are different values here: both comparison and hash tell them apart.
    std::optional<std::string> domain;
    int64_t code = 0;
    std::optional<std::string> description;
    // If a field is added, this comparison picks it up by itself, but CoreFoundationErrorHash and
    // toString have to be extended by hand.
    bool operator==(const Error&) const = default;
  };

  // The path names the library binary to load; explicit keeps a plain string from turning into a
  // binding unnoticed.
  explicit CoreFoundationExt(std::string path = kDefaultPath);
  static CoreFoundationExt& instance();

  // These accessors also go through functions(), so they depend on a successful binding just as
  // the wrappers do. Compare the identifiers with CFGetTypeID before treating a reference as a
  // certain kind.
  CFTypeID arrayTypeId() { return functions().arrayTypeId; }
  CFTypeID dictionaryTypeId() { return functions().dictionaryTypeId; }
  CFTypeID stringTypeId() { return functions().stringTypeId; }
  CFTypeID numberTypeId() { return functions().numberTypeId; }
  CFTypeID dataTypeId() { return functions().dataTypeId; }
  CFTypeID errorTypeId() { return functions().errorTypeId; }
  // A constant owned by CoreFoundation: the caller has no reference to release.
  CFTypeRef kCFBooleanTrue() { return functions().booleanTrue; }
  const void* kCFTypeArrayCallBacks() { return functions().arrayCallBacks; }
  const void* kCFTypeDictionaryKeyCallBacks() { return functions().dictionaryKeyCallBacks; }
  const void* kCFTypeDictionaryValueCallBacks() { return functions().dictionaryValueCallBacks; }

  void CFRelease(CFTypeRef object);
  CFTypeID CFGetTypeID(CFTypeRef object);
  bool CFEqual(CFTypeRef first, CFTypeRef second);
  CFTypeRef CFCopyDescription(CFTypeRef object);
  CFTypeRef CFArrayCreate(CFTypeRef allocator, const void* values, CFIndex count, const void* callBacks);
  CFIndex CFArrayGetCount(CFTypeRef array);
  CFTypeRef CFArrayGetValueAtIndex(CFTypeRef array, CFIndex index);
  CFTypeRef CFDictionaryCreate(CFTypeRef allocator, const void* keys, const void* values, CFIndex count,
                               const void* keyCallBacks, const void* valueCallBacks);
  CFIndex CFDictionaryGetCount(CFTypeRef dictionary);
  CFTypeRef CFDictionaryGetValue(CFTypeRef dictionary, CFTypeRef key);
  // isExternalRepresentation tells whether the bytes may start with a byte order mark.
  CFTypeRef CFStringCreateWithBytes(CFTypeRef allocator, const void* bytes, CFIndex count, uint32_t encoding,
                                    bool isExternalRepresentation);
  CFIndex CFStringGetLength(CFTypeRef string);
  CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, uint32_t encoding);
  bool CFStringGetCString(CFTypeRef string, void* buffer, CFIndex bufferSize, uint32_t encoding);
  bool CFNumberGetValue(CFTypeRef number, CFIndex numberType, void* value);
  CFIndex CFDataGetLength(CFTypeRef data);
  const void* CFDataGetBytePtr(CFTypeRef data);
  CFTypeRef CFErrorGetDomain(CFTypeRef error);
  CFIndex CFErrorGetCode(CFTypeRef error);
  CFTypeRef CFErrorCopyDescription(CFTypeRef error);

 private:
  using P = const void*;
  // The field order is a contract with bind(), which fills this structure by position.
  struct Functions {
    // Kept beside the function pointers so that the library handle stays with the addresses taken
    // from it.
    NativeLibrary library;
    Downcall<void(P)> release;
    Downcall<CFTypeID(P)> getTypeId;
    // Boolean results are declared as one byte, matching the C type; the wrappers turn them into
    // bool by comparing with 0.
    Downcall<uint8_t(P, P)> equal;
    Downcall<P(P)> copyDescription;
    CFTypeID arrayTypeId, dictionaryTypeId, stringTypeId, numberTypeId, dataTypeId, errorTypeId;
    P booleanTrue;
    Downcall<P(P, P, CFIndex, P)> arrayCreate;
    Downcall<CFIndex(P)> arrayGetCount;
    Downcall<P(P, CFIndex)> arrayGetValueAtIndex;
    P arrayCallBacks;
    Downcall<P(P, P, P, CFIndex, P, P)> dictionaryCreate;
    Downcall<CFIndex(P)> dictionaryGetCount;
    Downcall<P(P, P)> dictionaryGetValue;
    P dictionaryKeyCallBacks, dictionaryValueCallBacks;
    Downcall<P(P, P, CFIndex, uint32_t, uint8_t)> stringCreateWithBytes;
    Downcall<CFIndex(P)> stringGetLength;
    Downcall<CFIndex(CFIndex, uint32_t)> stringGetMaximumSizeForEncoding;
    Downcall<uint8_t(P, void*, CFIndex, uint32_t)> stringGetCString;
    Downcall<uint8_t(P, CFIndex, void*)> numberGetValue;
    Downcall<CFIndex(P)> dataGetLength;
    Downcall<P(P)> dataGetBytePtr;
    Downcall<P(P)> errorGetDomain;
    Downcall<CFIndex(P)> errorGetCode;
    Downcall<P(P)> errorCopyDescription;
  };
  // Static, because it works from the path alone and needs no object.
  static Functions bind(const std::string& path);
  const Functions& functions() { return functions_.get(); }
  OnceBinding<Functions> functions_;
};

// "Error{domain=..., code=..., description='...'}", absent texts as null.
std::string toString(const CoreFoundationExt::Error& error);

// Lets Error serve as a key in unordered containers.
struct CoreFoundationErrorHash {
  size_t operator()(const CoreFoundationExt::Error& error) const;
};

}  // namespace app::nativecerts::mac
