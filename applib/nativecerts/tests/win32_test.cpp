#include <gtest/gtest.h>

#include <set>

#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/tests/standins/crypt32_standin.h"
#include "applib/nativecerts/tests/support.h"
#include "applib/nativecerts/win32/crypt32_ext_util.h"
#include "applib/nativecerts/win32/win_crypt_structures.h"

namespace app::nativecerts::win32 {
namespace {

using namespace app::nativecerts::testing;

// These must equal the flags in Crypt32ExtUtil::storeLocations(): scripted stores are keyed by
// them, and the trace test picks out its one existing store by comparing against kLocalMachine.
constexpr uint32_t kEnterprise = 0x90000, kLocalMachine = 0x20000, kCurrentUser = 0x10000;

// The reader reads native memory through these hand-declared layouts, so a wrong offset would
// fetch another field without any compile error. wincrypt_layout_check.cpp holds the SDK's own
// structures to the same numbers.
TEST(WinCryptStructures, SizesAndOffsetsAreTheSdksOnX64) {
  std::vector<std::pair<std::string, size_t>> sizes;
  for (const auto* layout : WinCryptStructures::all()) {
    sizes.emplace_back(layout->name, layout->size);
    EXPECT_EQ(layout->size % layout->alignment, 0u) << layout->name;
    // Native alignment puts a member at a multiple of its own alignment, so a forgotten padding
    // gap usually shows up here even before the exact numbers are compared.
    for (const auto& member : layout->members) EXPECT_EQ(member.offset % member.alignment, 0u) << member.name;
  }
  // The vectors are compared element by element, so the order of all() matters as well as the
  // sizes. A new layout has to be added here at the same position.
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, size_t>>{
                       {"CERT_CONTEXT", 40}, {"CERT_ENHKEY_USAGE", 16}, {"CERT_USAGE_MATCH", 24},
                       {"CERT_CHAIN_PARA", 32}, {"CERT_TRUST_STATUS", 8}, {"GUID", 16}, {"CERT_CHAIN_CONTEXT", 72},
                       {"CERT_CHAIN_POLICY_PARA", 16}, {"CERT_CHAIN_POLICY_STATUS", 24}}));
  struct Case {
    const StructLayout& layout;
    const char* member;
    int64_t offset;
  };
  // Offsets include padding. In CERT_CONTEXT the leading 4-byte field is padded so that the
  // pointer pbCertEncoded starts at 8; it takes 8 bytes, which puts cbCertEncoded at 16.
  const Case cases[] = {
      {WinCryptStructures::CERT_CONTEXT(), "pbCertEncoded", 8},
      {WinCryptStructures::CERT_CONTEXT(), "cbCertEncoded", 16},
      {WinCryptStructures::CERT_CONTEXT(), "hCertStore", 32},
      {WinCryptStructures::CERT_CHAIN_POLICY_STATUS(), "dwError", 4},
      {WinCryptStructures::CERT_CHAIN_POLICY_STATUS(), "pvExtraPolicyStatus", 16},
      {WinCryptStructures::CERT_CHAIN_CONTEXT(), "ChainId", 52},
      {WinCryptStructures::CERT_CHAIN_CONTEXT(), "rgpLowerQualityChainContext", 32},
      {WinCryptStructures::CERT_CHAIN_PARA(), "RequestedUsage", 8},
      {WinCryptStructures::CERT_USAGE_MATCH(), "Usage", 8},
      {WinCryptStructures::GUID(), "Data4", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(WinCryptStructures::offset(c.layout, c.member), c.offset) << c.member;
  // The lookup throws for a name the layout lacks. In the SDK dwType belongs to CERT_USAGE_MATCH,
  // which is nested here as RequestedUsage, so the search does not reach into nested structures.
  EXPECT_THROW(WinCryptStructures::offset(WinCryptStructures::CERT_CHAIN_PARA(), "dwType"),
               quill::util::IllegalArgumentException);
}

class Win32StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_crypt32_reset();
    standin_kernel32_reset();
    // The texts end in a line break, as system messages do, while the expected exception texts do
    // not: the reader has to trim it.
    standin_kernel32_set_message(0, "The operation completed successfully.\r\n");
    standin_kernel32_set_message(5, "Access is denied.\r\n");
    standin_kernel32_set_message(0x800B0109, "A certificate chain processed, but terminated in a root certificate "
                                             "which is not trusted by the trust provider.\r\n");
  }
  // Runs after each test of the fixture, so a handle leaked on an error path fails a test even if
  // it checks nothing but results.
  void TearDown() override { EXPECT_EQ(standin_crypt32_live(), 0) << "contexts, chains or stores left open"; }

  // The text is copied into the returned string before the temporary exception is destroyed.
  std::string message(const std::string& call, uint32_t code) { return WindowsCertificateException(call, code, kernel32).what(); }

  Crypt32Ext crypt32{CRYPT32_STANDIN};
  Kernel32Ext kernel32{KERNEL32_STANDIN};
  // Built from the two bindings above, so it must stay declared after them: members are
  // initialised in order of declaration.
  Crypt32ExtUtil util{crypt32, kernel32};
};

TEST_F(Win32StandIns, ExceptionMessages) {
  // A message of nothing but white space is trimmed to an empty text, so the expected string for
  // code 7 ends right after the colon and space. That differs from a code without a message, such
  // as 0x80092004, which gets a placeholder.
  standin_kernel32_set_message(7, " \t\r\n");
  struct Case {
    uint32_t code;
    std::string expected;
  };
  const Case cases[] = {
      {0, "CertOpenStore failed with error 0x0: The operation completed successfully."},
      {5, "CertOpenStore failed with error 0x5: Access is denied."},
      {0x80092004, "CertOpenStore failed with error 0x80092004: <no system message>"},
      {7, "CertOpenStore failed with error 0x7: "},
  };
  for (const auto& c : cases) EXPECT_EQ(message("CertOpenStore", c.code), c.expected);
  // These getters report the latest FormatMessageW call, which here is the one made for the last
  // case, code 7.
  EXPECT_EQ(standin_kernel32_last_flags(), 0x1200u);
  EXPECT_EQ(standin_kernel32_last_language(), 0u);
  EXPECT_EQ(standin_kernel32_last_size(), 4096u);
  EXPECT_TRUE(standin_kernel32_last_pointers_null());
}

TEST_F(Win32StandIns, WithoutFormatMessageEveryMessageSaysSoAndTheErrorIsStillMade) {
  // The library itself opens, so it is the lookup of the function that fails, unlike the absent
  // library further down.
  Kernel32Ext missing(CRYPT32_STANDIN);  // no FormatMessageW there
  // The second round checks that a failed binding is reported in the same way on a later use, not
  // just on the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Building the exception must not throw because of the missing formatter, or the original
    // error code 5 would be lost to the caller.
    const WindowsCertificateException error("CertCloseStore", 5, missing);
    const std::string text = error.what();
    EXPECT_TRUE(startsWith(text, "CertCloseStore failed with error 0x5: <unable to format message: app::nativecerts::"))
        << text;
    EXPECT_TRUE(text.ends_with(">"));
  }
  // Constructing the binding with a bad path does not throw; the failure surfaces when a message
  // is asked for, and describe() turns it into text with the exception's type and message.
  Kernel32Ext absent("/nonexistent/Kernel32.dll");
  EXPECT_EQ(WindowsCertificateException::describe(5, absent),
            "<unable to format message: quill::util::IllegalArgumentException: Cannot open library: "
            "/nonexistent/Kernel32.dll>");
}

// The defaults describe a validation that succeeds, so a case names just the step it breaks.
struct ValidationCase {
  std::string name;
  uint32_t createError = 0, chainError = 0;
  int nullChain = 0;
  // 72 is the full size of CERT_CHAIN_CONTEXT, the value the reader insists on.
  int32_t cbSize = 72;
  uint32_t policyCallError = 0;
  int leaveUntouched = 0;
  // Zero means that no refusal is registered for the certificate.
  uint32_t refusedVerdict = 0;
  std::string expectedMessage = {};  // empty: valid
  std::string expectedEvents = {};
};

// Walks through the ways out of validateCertificate and compares the trace of native calls. What
// was obtained is released in reverse order, the chain before its context, and what was never
// obtained is not released: a failed chain call frees the context alone.
TEST_F(Win32StandIns, ValidationExitsAndReleaseOrder) {
  const auto der = derOf(makeCertificate("Intermediate", nullptr).cert.get());
  const std::string chainAndPolicy = "CertCreateCertificateContext;CertGetCertificateChain;";
  const std::string releaseBoth = "CertFreeCertificateChain;CertFreeCertificateContext;";
  // Two cases rest on numbers. A cbSize of 0x80000048 has 0x48, or 72, in its low bits, but read
  // as signed it is -2147483648 + 72 = -2147483576, and it must be rejected. The status error is
  // preset to 1, so a policy call that reports success without writing a verdict is taken as a
  // failure with error 0x1.
  const std::vector<ValidationCase> cases = {
      {.name = "valid",
       .expectedEvents = chainAndPolicy + "CertVerifyCertificateChainPolicy;" + releaseBoth},
      {.name = "context refused", .createError = 0x8009310B,
       .expectedMessage = "CertCreateCertificateContext failed with error 0x8009310b: <no system message>",
       .expectedEvents = "CertCreateCertificateContext;"},
      {.name = "chain fails", .chainError = 5,
       .expectedMessage = "CertGetCertificateChain failed with error 0x5: Access is denied.",
       .expectedEvents = chainAndPolicy + "CertFreeCertificateContext;"},
      {.name = "null chain", .nullChain = 1,
       .expectedMessage = "CertGetCertificateChain was successful, but returned chain context is null",
       .expectedEvents = chainAndPolicy + "CertFreeCertificateContext;"},
      {.name = "short chain context", .cbSize = 64,
       .expectedMessage = "CertGetCertificateChain was successful, but returned chain context size is "
                          "incorrect.returned cbSize is 64, but the structure size is 72",
       .expectedEvents = chainAndPolicy + releaseBoth},
      {.name = "chain context size with the top bit", .cbSize = static_cast<int32_t>(0x80000048),
       .expectedMessage = "CertGetCertificateChain was successful, but returned chain context size is "
                          "incorrect.returned cbSize is -2147483576, but the structure size is 72",
       .expectedEvents = chainAndPolicy + releaseBoth},
      {.name = "policy call fails", .policyCallError = 5,
       .expectedMessage = "CertVerifyCertificateChainPolicy failed with error 0x5: Access is denied.",
       .expectedEvents = chainAndPolicy + "CertVerifyCertificateChainPolicy;" + releaseBoth},
      {.name = "policy leaves its preset", .leaveUntouched = 1,
       .expectedMessage = "CertVerifyCertificateChainPolicy: certificate validation failed with error 0x1: "
                          "<no system message>",
       .expectedEvents = chainAndPolicy + "CertVerifyCertificateChainPolicy;" + releaseBoth},
      {.name = "policy verdict", .refusedVerdict = 0x800B0109,
       .expectedMessage = "CertVerifyCertificateChainPolicy: certificate validation failed with error 0x800b0109: A "
                          "certificate chain processed, but terminated in a root certificate which is not trusted by "
                          "the trust provider.",
       .expectedEvents = chainAndPolicy + "CertVerifyCertificateChainPolicy;" + releaseBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_crypt32_reset();
    standin_crypt32_script_validation(c.createError, c.chainError, c.nullChain, c.cbSize, c.policyCallError,
                                      c.leaveUntouched);
    if (c.refusedVerdict) standin_crypt32_refuse(der.data(), static_cast<uint32_t>(der.size()), c.refusedVerdict);
    try {
      util.validateCertificate(der);
      // Reached when nothing was thrown, so a case that expects a message fails here.
      EXPECT_EQ(c.expectedMessage, "");
    } catch (const quill::util::IllegalStateException& error) {
      // An exception of another type is not caught here and fails the whole test.
      EXPECT_EQ(error.what(), c.expectedMessage);
    }
    EXPECT_EQ(standin_crypt32_events(), c.expectedEvents);
    EXPECT_EQ(standin_crypt32_live(), 0);
  }
}

TEST_F(Win32StandIns, ValidationPassesTheFixedValues) {
  const auto der = derOf(makeCertificate("Intermediate", nullptr).cert.get());
  util.validateCertificate(der);
  using namespace standin;
  EXPECT_EQ(standin_crypt32_recorded(CreateEncoding), 0x10001);
  EXPECT_EQ(standin_crypt32_recorded(CreateLength), static_cast<int64_t>(der.size()));
  EXPECT_EQ(standin_crypt32_recorded(ChainFlags), 0x80000000);
  EXPECT_EQ(standin_crypt32_recorded(ChainNulls), 1);
  // The structures passed in carry their own size in a leading field, by which Crypt32 tells which
  // form the caller uses. The three sizes checked here, 32, 16 and 24, are those of the declared
  // layouts.
  EXPECT_EQ(standin_crypt32_recorded(ChainParaSize), 32);
  EXPECT_EQ(standin_crypt32_recorded(ChainParaType), 0);
  EXPECT_EQ(standin_crypt32_recorded(PolicyOid), 4);
  EXPECT_EQ(standin_crypt32_recorded(PolicyParaSize), 16);
  EXPECT_EQ(standin_crypt32_recorded(PolicyParaFlags), 0);
  EXPECT_EQ(standin_crypt32_recorded(PolicyStatusSize), 24);
  // The value the status holds before the call: not zero, so that an unwritten status cannot pass
  // for success.
  EXPECT_EQ(standin_crypt32_recorded(PolicyStatusError), 1);
  // An empty encoding reaches Crypt32 unrefused.
  standin_crypt32_script_validation(0x80093102, 0, 0, 72, 0, 0);
  // The scripted create error makes the refusal come from the native call. The recorded length
  // then changes from the earlier certificate's size to 0, which shows that the call was really
  // made.
  EXPECT_THROW(util.validateCertificate(""), WindowsCertificateException);
  EXPECT_EQ(standin_crypt32_recorded(CreateLength), 0);
}

// Reduces the certificates to their encoded bytes, so results are compared by content and without
// regard to order.
std::set<std::string> dersOf(const CertificateSet& set) {
  std::set<std::string> out;
  for (const auto& c : set) out.insert(c.der());
  return out;
}

struct StoreCertificates {
  std::string a = derOf(makeCertificate("A", nullptr).cert.get());
  std::string b = derOf(makeCertificate("B", nullptr).cert.get());
  std::string c = derOf(makeCertificate("C", nullptr).cert.get());
};

// Creates the store too if it was not there. The length goes along with the pointer because DER
// may contain zero bytes.
void add(uint32_t location, const char* store, const std::string& der) {
  standin_crypt32_add_cert(location, store, der.data(), static_cast<uint32_t>(der.size()));
}

// Each case scripts some stores, reads them through the public entry point and checks both the
// certificates and the warnings. The thread running through the cases is how much a failure costs:
// one certificate, one store, or nothing.
TEST_F(Win32StandIns, StoreCases) {
  const StoreCertificates certs;
  struct Case {
    std::string name;
    std::function<void()> script;
    std::set<std::string> ders;
    std::vector<std::string> warnings;  // prefixes, in order
  };
  const std::string enterprise = "CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE";
  const std::vector<Case> cases = {
      {"no store anywhere (code 2)", [] {}, {}, {}},
      {"code 18 on open counts as absent",
       [&] {
         // Like code 2, code 18 leaves no warning, whereas code 5 in a later case does.
         standin_crypt32_fail_open(kEnterprise, "ROOT", 18);
         add(kCurrentUser, "ROOT", certs.a);
       },
       {certs.a}, {}},
      {"an empty store (0x80092004 at once)", [&] { standin_crypt32_add_store(kLocalMachine, "ROOT"); }, {}, {}},
      {"a bad second certificate",
       [&] {
         add(kLocalMachine, "ROOT", certs.a);
         // Not a certificate at all, and placed between two good ones to show that the enumeration
         // goes on after a parse failure.
         add(kLocalMachine, "ROOT", "garbage");
         add(kLocalMachine, "ROOT", certs.b);
       },
       {certs.a, certs.b},
       {"Unable to parse one of the certificatesfrom store 'ROOT': "}},
      {"a refused intermediate, also a root elsewhere, and an accepted one",
       [&] {
         add(kLocalMachine, "CA", certs.a);
         add(kLocalMachine, "CA", certs.b);
         // The verdict is applied to certificates from CA stores. A is refused there but is still
         // returned, because the current user's ROOT store also holds it; C has no such second
         // source and is missing from the result. Neither refusal gives a warning.
         standin_crypt32_refuse(certs.a.data(), static_cast<uint32_t>(certs.a.size()), 0x800B0109);
         standin_crypt32_refuse(certs.c.data(), static_cast<uint32_t>(certs.c.size()), 0x800B0109);
         add(kCurrentUser, "CA", certs.c);
         add(kCurrentUser, "ROOT", certs.a);
       },
       {certs.a, certs.b}, {}},
      {"one root in two locations",
       [&] {
         add(kLocalMachine, "ROOT", certs.a);
         add(kCurrentUser, "ROOT", certs.a);
       },
       {certs.a}, {}},
      {"an access-denied location costs only its store",
       [&] {
         standin_crypt32_fail_open(kEnterprise, "ROOT", 5);
         // Same location as the store that cannot be opened, which shows that the failure does not
         // spread to its neighbour.
         add(kEnterprise, "CA", certs.b);
         add(kCurrentUser, "ROOT", certs.a);
       },
       {certs.a, certs.b},
       {"Unable to read certificates from store ROOT / " + enterprise +
        ": CertOpenStore failed with error 0x5: Access is denied.\n"}},
      {"enumeration failing after two certificates",
       [&] {
         add(kLocalMachine, "ROOT", certs.a);
         add(kLocalMachine, "ROOT", certs.b);
         add(kLocalMachine, "ROOT", certs.c);
         // Two certificates are handed out and then the enumeration fails with code 5. A and B,
         // already read, are dropped with their store, and C is in the result thanks to the
         // current user's store alone.
         standin_crypt32_fail_enum(kLocalMachine, "ROOT", 2, 5);
         add(kCurrentUser, "ROOT", certs.c);
       },
       {certs.c},
       {"Unable to read certificates from store ROOT / CERT_SYSTEM_STORE_LOCAL_MACHINE: CertEnumCertificatesInStore "
        "failed with error 0x5: "}},
      {"a failing close replaces the enumeration's failure",
       [&] {
         add(kLocalMachine, "CA", certs.a);
         standin_crypt32_fail_enum(kLocalMachine, "CA", 1, 5);
         // Enumeration has already failed with code 5 when the close fails with 6. One warning is
         // expected and it names the close, so the later error wins.
         standin_crypt32_fail_close(kLocalMachine, "CA", 6);
         add(kLocalMachine, "ROOT", certs.b);
       },
       {certs.b},
       {"Unable to read certificates from store CA / CERT_SYSTEM_STORE_LOCAL_MACHINE: CertCloseStore failed with "
        "error 0x6: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_crypt32_reset();
    c.script();
    // Created anew for each case, so warnings from an earlier one are not counted.
    LogCapture logs;
    EXPECT_EQ(dersOf(util.getCustomTrustedRootCertificates()), c.ders);
    const auto warnings = logs.warnings("win32.Crypt32ExtUtil");
    // Must be an assertion that stops the test, because the loop below indexes the expected
    // warnings by the position of the actual ones.
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) EXPECT_TRUE(startsWith(warnings[i], c.warnings[i])) << warnings[i];
    EXPECT_EQ(standin_crypt32_live(), 0);
  }
}

// Just one store exists, so the trace should hold an open attempt for each location and store name
// but a single close. A failed open must not be followed by a close.
TEST_F(Win32StandIns, StoresAreOpenedReadOnlyInOrderAndClosedOnce) {
  const StoreCertificates certs;
  standin_crypt32_add_store(kLocalMachine, "ROOT");
  util.getCustomTrustedRootCertificates();
  std::string expected;
  for (const auto& [name, flag] : Crypt32ExtUtil::storeLocations()) {
    for (const char* store : {"ROOT", "CA"}) {
      char line[64];
      // For the local machine's ROOT this yields CertOpenStore(ROOT,0x20000); and then the close.
      std::snprintf(line, sizeof line, "CertOpenStore(%s,0x%x);", store, flag);
      expected += line;
      if (flag == kLocalMachine && std::string(store) == "ROOT") expected += "CertCloseStore(ROOT);";
    }
  }
  EXPECT_EQ(standin_crypt32_events(), expected);
  using namespace standin;
  EXPECT_EQ(standin_crypt32_recorded(OpenProvider), 13);
  EXPECT_EQ(standin_crypt32_recorded(OpenEncoding), 0);
  EXPECT_EQ(standin_crypt32_recorded(OpenProvNull), 1);
  EXPECT_EQ(standin_crypt32_recorded(OpenFlags), 0xC000);
  EXPECT_EQ(standin_crypt32_recorded(CloseFlags), 0);
  // Enumeration begins with a null previous context, which is how Crypt32 is asked for the first
  // certificate.
  EXPECT_EQ(standin_crypt32_recorded(EnumFirstPrevNull), 1);
}

// The summary counts what was read, before the trust check: B is listed under its CA store
// although it is refused, and the refusal gets a line of its own.
TEST_F(Win32StandIns, TheFineSummaryListsEveryStoreAndTheRefusal) {
  const StoreCertificates certs;
  add(kCurrentUser, "ROOT", certs.a);
  add(kCurrentUser, "CA", certs.b);
  standin_crypt32_refuse(certs.b.data(), static_cast<uint32_t>(certs.b.size()), 0x800B0109);
  LogCapture logs;
  util.getCustomTrustedRootCertificates();
  const auto fine = logs.fine("win32.Crypt32ExtUtil");
  ASSERT_EQ(fine.size(), 6u);  // five summaries and the refusal
  // Stores that do not exist are listed too, with a count of 0.
  EXPECT_EQ(fine[0],
            "Received 0 certificates from store ROOT / CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE\nReceived 0 "
            "certificates from store CA (Intermediates) / CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE");
  EXPECT_EQ(fine[4],
            "Received 1 certificates from store ROOT / CERT_SYSTEM_STORE_CURRENT_USER\n  "
            "ROOT/CERT_SYSTEM_STORE_CURRENT_USER: CN=A, O=Velmora Tests\nReceived 1 certificates from store CA "
            "(Intermediates) / CERT_SYSTEM_STORE_CURRENT_USER\n  CA/CERT_SYSTEM_STORE_CURRENT_USER: CN=B, O=Velmora Tests");
  EXPECT_TRUE(startsWith(fine[5], "Unable to validate whether certificate 'CN=B, O=Velmora Tests' is trusted: "
                                  "CertVerifyCertificateChainPolicy: certificate validation failed with error "
                                  "0x800b0109: "));
}

}  // namespace
}  // namespace app::nativecerts::win32
