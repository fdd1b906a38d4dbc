/*
 * Covers the loading of native libraries: opening, symbol lookup, typed calls, capture of the last
 * error, and what happens to failures. Small test libraries provide the symbols. The last two
 * tests go through the crypt32 wrapper, which binds all its functions on first use and keeps a
 * failure for good.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>

#include "applib/nativecerts/native_library.h"
#include "applib/nativecerts/tests/support.h"
#include "applib/nativecerts/win32/crypt32_ext.h"

namespace app::nativecerts {
namespace {

using quill::util::IllegalArgumentException;
using quill::util::IllegalStateException;

TEST(NativeLibrary, OpensBindsAndReadsPointerVariables) {
  const NativeLibrary library(NATIVE_TEST_LIB);
  EXPECT_EQ(library.name(), NATIVE_TEST_LIB);
  EXPECT_EQ(library.downcall<int32_t(int32_t, int32_t)>("nc_add")(40, 2), 42);
  // One pointer is read at the symbol and not followed further.
  void* value = library.pointerVariable("nc_pointer_variable");
  // The symbol is the address of the variable, while `value` is what the variable contains, hence
  // equal to `*symbol` and different from `symbol`.
  void* const* symbol = static_cast<void* const*>(library.symbol("nc_pointer_variable"));
  EXPECT_EQ(value, *symbol);
  EXPECT_NE(value, symbol);
  // Two more steps lead from the value to the integer, which confirms that the reader stopped
  // after one.
  EXPECT_EQ(**static_cast<int**>(value), library.downcall<int()>("nc_target_value")());
}

TEST(NativeLibrary, FailuresNameTheLibraryAndTheSymbol) {
  try {
    NativeLibrary("/nonexistent/libnothing.so");
    FAIL();
  } catch (const IllegalArgumentException& error) {
    EXPECT_STREQ(error.what(), "Cannot open library: /nonexistent/libnothing.so");
  }
  const NativeLibrary library(NATIVE_TEST_LIB);
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and could not share a list.
  for (auto lookup : {+[](const NativeLibrary& l) { l.symbol("CertOpenStore"); },
                      +[](const NativeLibrary& l) { l.pointerVariable("CertOpenStore"); },
                      +[](const NativeLibrary& l) { l.downcall<void()>("CertOpenStore"); }}) {
    try {
      lookup(library);
      FAIL();
    } catch (const UnresolvedSymbolError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Native symbol 'CertOpenStore' not found in ") + NATIVE_TEST_LIB);
    }
  }
}

TEST(NativeLibrary, ACapturingCallStoresTheLastErrorRightAfterTheCall) {
  const NativeLibrary library(NATIVE_TEST_LIB);
  const auto fail = library.capturingDowncall<uint32_t(uint32_t)>("nc_fail_with");
  CapturedCallState state;
  // The result and the captured error are checked separately, since the error reaches the caller
  // only through `state`.
  EXPECT_EQ(fail(state, 0x80092004u), 0x80092004u);
  EXPECT_EQ(state.GetLastError, 0x80092004u);
  // Reusing the state overwrites the earlier error, so it must be read before the next call.
  fail(state, 5);
  EXPECT_EQ(state.GetLastError, 5u);
  EXPECT_EQ(kGetLastErrorOffset, 0u);
}

// There are three outcomes: ordinary exceptions come back as the same object, std::bad_alloc and
// UnresolvedSymbolError are thrown at once, and anything else is wrapped.
TEST(NativeLibrary, RethrowRules) {
  const auto runtime = std::make_exception_ptr(IllegalStateException("state"));
  EXPECT_EQ(NativeLibrary::rethrow("CertOpenStore", runtime), runtime);
  const auto standard = std::make_exception_ptr(std::invalid_argument("argument"));
  EXPECT_EQ(NativeLibrary::rethrow("CertOpenStore", standard), standard);

  EXPECT_THROW(NativeLibrary::rethrow("CertOpenStore", std::make_exception_ptr(std::bad_alloc())), std::bad_alloc);
  EXPECT_THROW(NativeLibrary::rethrow("CertOpenStore", std::make_exception_ptr(UnresolvedSymbolError("x"))),
               UnresolvedSymbolError);

  // An int is not an exception type, so it is wrapped with the name of the call and kept as the
  // cause.
  const auto other = std::make_exception_ptr(42);
  const auto wrapped = NativeLibrary::rethrow("CertOpenStore", other);
  try {
    std::rethrow_exception(wrapped);
  } catch (const IllegalStateException& error) {
    EXPECT_STREQ(error.what(), "Native call CertOpenStore failed");
    EXPECT_EQ(error.cause(), other);
  }
}

TEST(NativeLibrary, AFailedBindingIsNeverRetried) {
  testing::TempDir dir;
  const auto path = (dir.path() / "libcrypt32.so").string();
  win32::Crypt32Ext crypt32(path);
  CapturedCallState state;
  // The file does not exist yet, so the first use fails with the loader's own error.
  try {
    crypt32.CertOpenStore(state, nullptr, 0, nullptr, 0, nullptr);
    FAIL();
  } catch (const IllegalArgumentException& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open library: " + path);
  }
  // The library appears now; the binding does not look again.
  std::filesystem::copy_file(CRYPT32_STANDIN, path);
  // Both the function tried before and one never called are refused, because the failure belongs
  // to the whole binding.
  EXPECT_THROW(crypt32.CertOpenStore(state, nullptr, 0, nullptr, 0, nullptr), BindingUnavailableError);
  EXPECT_THROW(crypt32.CertFreeCertificateChain(nullptr), BindingUnavailableError);
}

TEST(NativeLibrary, ALibraryLackingOneFunctionMakesNoWrapperUsable) {
  win32::Crypt32Ext crypt32(KERNEL32_STANDIN);  // has FormatMessageW only
  CapturedCallState state;
  try {
    // The error names CertOpenStore although another function was called: binding stops at the
    // first symbol it cannot find.
    crypt32.CertFreeCertificateChain(nullptr);
    FAIL();
  } catch (const UnresolvedSymbolError& error) {
    EXPECT_EQ(std::string(error.what()), std::string("Native symbol 'CertOpenStore' not found in ") + KERNEL32_STANDIN);
  }
  EXPECT_THROW(crypt32.CertCloseStore(state, nullptr, 0), BindingUnavailableError);
}

}  // namespace
}  // namespace app::nativecerts
