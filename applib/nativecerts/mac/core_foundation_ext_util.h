#pragma once
// Typed, tested access to CoreFoundation values over CoreFoundationExt: creation from the program's
// values, reading back into plain values, presence and type tests, and releases. Results of the
// create functions are owned by the caller; values got from containers are borrowed.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applib/nativecerts/mac/core_foundation_ext.h"
#include "kernel/base/errors.h"

namespace app::nativecerts::mac {

// An absent element, key or value handed to a create function.
QUILL_DECLARE_ERROR(NullReferenceException, quill::util::Error);

class CoreFoundationExtUtil {
 public:
  explicit CoreFoundationExtUtil(CoreFoundationExt& cf = CoreFoundationExt::instance()) : cf_(cf) {}
  static CoreFoundationExtUtil& instance();
  CoreFoundationExt& cf() { return cf_; }

  void release(CFTypeRef object);
  // IllegalStateException "The native framework returned a null object" for an absent reference.
  CFTypeRef requireNonNull(CFTypeRef object);
  // TypeErrorException "Expected CFTypeID <expected>, got <actual>".
  void requireType(CFTypeRef object, CFTypeID expected);
  bool equal(CFTypeRef first, CFTypeRef second);
  int64_t getArrayCount(CFTypeRef array);
  int64_t getDictionaryCount(CFTypeRef dictionary);
  CFTypeRef getValue(CFTypeRef dictionary, CFTypeRef key);
  // IndexOutOfBoundsException "Array index <i>, count <n>".
  CFTypeRef getValueAtIndex(CFTypeRef array, int64_t index);
  std::string getDescription(CFTypeRef object);
  std::string stringValue(CFTypeRef string);
  int64_t longValue(CFTypeRef number);
  std::string getBytes(CFTypeRef data);
  CFTypeRef createString(std::string_view text);
  CFTypeRef createArray(const std::vector<CFTypeRef>& values);
  CFTypeRef createDictionary(const std::vector<std::pair<CFTypeRef, CFTypeRef>>& entries);
  CoreFoundationExt::Error toError(CFTypeRef error);

 private:
  CoreFoundationExt& cf_;
};

// Releases an owned reference when the scope ends (nothing for an absent one).
class OwnedRef {
 public:
  OwnedRef(CoreFoundationExtUtil& util, CFTypeRef object = nullptr) : util_(util), object_(object) {}
  OwnedRef(const OwnedRef&) = delete;
  ~OwnedRef() {
    try {
      util_.release(object_);
    } catch (...) {  // a release only fails when the bindings are gone; nothing is left to give back then
    }
  }
  CFTypeRef get() const { return object_; }
  CFTypeRef* slot() { return &object_; }

 private:
  CoreFoundationExtUtil& util_;
  CFTypeRef object_;
};

}  // namespace app::nativecerts::mac
