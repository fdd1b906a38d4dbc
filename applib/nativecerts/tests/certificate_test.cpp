/*
 * Exercises certificate parsing, which tries OpenSSL and then GnuTLS, together with set identity,
 * the self-signed check and the text built for a failure. Inputs are certificates generated in
 * memory, and LogCapture shows through the FINE records which parsing path was taken. Whether the
 * fallback parser exists is state of the whole process, so the test expecting it absent depends on
 * running before those that trigger it.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/tests/support.h"
#include "kernel/base/errors.h"

namespace app::nativecerts {
namespace {

using namespace testing;

// First in the file: the process has not needed the fallback yet.
TEST(ParseCertificate, StandardParserTakesAWellFormedCertificateWithoutLoggingOrFallback) {
  LogCapture logs;
  const auto root = makeCertificate("Root", nullptr);
  const auto parsed = parseCertificate(derOf(root.cert.get()));
  EXPECT_EQ(parsed.der(), derOf(root.cert.get()));
  ASSERT_TRUE(parsed.openssl());
  EXPECT_EQ(parsed.subjectName(), "CN=Root, O=Velmora Tests");
  EXPECT_TRUE(logs.fine().empty());
  EXPECT_FALSE(fallbackParserCreated());
}

// Three inputs are refused: no bytes at all, plain text, and a real certificate cut to its first
// 100 bytes.
TEST(ParseCertificate, BytesNeitherParserTakesFailWithTheFallbacksFailureAsCause) {
  for (const std::string& bytes : {std::string(), std::string("not a certificate"),
                                  derOf(makeCertificate("Cut", nullptr).cert.get()).substr(0, 100)}) {
    // A new capture in each round keeps the count of one FINE record from including earlier
    // rounds.
    LogCapture logs;
    try {
      parseCertificate(bytes);
      FAIL() << "parsed";
    } catch (const CertificateParsingException& error) {
      ASSERT_NE(quill::util::FindCause<CertificateException>(error.cause()), nullptr);
      EXPECT_TRUE(startsWith(*error.message(), "app::nativecerts::CertificateException: Could not parse"))
          << *error.message();
    }
    const auto fine = logs.fine("NativeTrustedRootsInternalUtils");
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_TRUE(startsWith(fine[0], "Unable to parse certificate with a standard X509 parser, falling back to GnuTLS: "));
    EXPECT_TRUE(fallbackParserCreated());
  }
}

// Switching FINE off must affect the record alone: the parse still fails with the same exception
// type.
TEST(ParseCertificate, FineOffBuildsNoFallbackRecord) {
  LogCapture logs(false);
  EXPECT_THROW(parseCertificate(""), CertificateParsingException);
  EXPECT_TRUE(logs.fine().empty());
}

TEST(ParseCertificate, AKeyOnlyGnuTlsReadsGivesACertificateWithoutAnOpenSslObject) {
  const auto der = offCurveCertificateDer();
  // Naming the parser bypasses the fallback, which proves that OpenSSL refuses these bytes before
  // the next call accepts them.
  EXPECT_THROW(parseCertificate(der, opensslParser()), CertificateParsingException);
  const auto parsed = parseCertificate(der);
  // Callers must expect a null OpenSSL object here, while the encoding and both names stay
  // available.
  EXPECT_FALSE(parsed.openssl());
  EXPECT_EQ(parsed.der(), der);
  EXPECT_EQ(parsed.subjectName(), "CN=Off Curve, O=Velmora Tests");
  EXPECT_EQ(parsed.issuerName(), parsed.subjectName());
}

// Each half of the rule has its own counterexample: the leaf fails because subject and issuer
// differ, the impostor has equal names and fails on the signature alone.
TEST(Certificate, SelfSignedNeedsEqualNamesAndItsOwnKeysSignature) {
  const auto root = makeCertificate("Root", nullptr);
  const auto leaf = makeCertificate("Leaf", &root);
  const auto impostor = makeCertificate("Root", nullptr);  // same names, another key
  // Replacing the key does not sign again, so the signature still comes from the key that was
  // replaced.
  X509_set_pubkey(impostor.cert.get(), root.key.get());     // now its own key did not sign it
  EXPECT_TRUE(parseCertificate(derOf(root.cert.get())).isSelfSigned());
  EXPECT_FALSE(parseCertificate(derOf(leaf.cert.get())).isSelfSigned());
  EXPECT_FALSE(parseCertificate(derOf(impostor.cert.get())).isSelfSigned());
}

// The first two inserts come from separate parses of the same bytes, so three inserts leave two
// elements.
TEST(Certificate, EqualEncodingsAreOneSetElement) {
  const auto root = makeCertificate("Root", nullptr);
  CertificateSet set;
  set.insert(parseCertificate(derOf(root.cert.get())));
  set.insert(parseCertificate(derOf(root.cert.get())));
  set.insert(parseCertificate(derOf(makeCertificate("Other", nullptr).cert.get())));
  EXPECT_EQ(set.size(), 2u);
}

TEST(RenderExceptionMessage, MessageFailureMessageThenTheFullReport) {
  using quill::util::IllegalStateException;
  struct Case {
    std::exception_ptr failure;
    std::string expected;
  };
  // A missing message prints as "null" after the prefix, but the report below it then shows the
  // bare type name without a colon. A nested failure adds a "Caused by" line.
  const Case cases[] = {
      {std::make_exception_ptr(IllegalStateException("boom")),
       "Reading: boom\nquill::util::IllegalStateException: boom\n"},
      {std::make_exception_ptr(IllegalStateException(std::nullopt, nullptr)),
       "Reading: null\nquill::util::IllegalStateException\n"},
      {std::make_exception_ptr(
           IllegalStateException("outer", std::make_exception_ptr(quill::util::IOException("inner")))),
       "Reading: outer\nquill::util::IllegalStateException: outer\nCaused by: quill::util::IOException: inner\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderExceptionMessage("Reading", c.failure), c.expected);
}

}  // namespace
}  // namespace app::nativecerts
