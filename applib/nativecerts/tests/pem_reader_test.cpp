#include <gtest/gtest.h>

#include <sstream>

#include "applib/nativecerts/certificate.h"
#include "applib/nativecerts/linux/pem_reader.h"
#include "applib/nativecerts/tests/support.h"
#include "kernel/base/errors.h"

namespace app::nativecerts {
namespace {

using namespace testing;

struct Pem {
  std::string der;
  std::string body;  // the Base64 lines of the block
};

Pem pemOf(const KeyAndCert& made) {
  const auto text = made.certPem();
  const auto begin = text.find('\n') + 1;
  const auto end = text.find("-----END");
  return {derOf(made.cert.get()), text.substr(begin, end - begin)};
}

std::string block(const std::string& body, const std::string& begin = "-----BEGIN CERTIFICATE-----",
                  const std::string& end = "-----END CERTIFICATE-----", const std::string& eol = "\n") {
  std::string out = begin + eol;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) out += line + eol;
  return out + end + eol;
}

enum class Outcome { Certificates, IllegalState, IllegalArgument };

TEST(ReadPemBundle, Cases) {
  const auto a = pemOf(makeCertificate("A", nullptr));
  const auto b = pemOf(makeCertificate("B", nullptr));
  std::string oneLine = a.body;
  std::erase(oneLine, '\n');
  std::string unpadded = oneLine;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string blankInside = oneLine;
  blankInside.insert(10, " ");

  struct Case {
    std::string name;
    std::string text;
    Outcome outcome;
    std::vector<std::string> ders;
    std::string message = "";
  };
  const std::vector<Case> cases = {
      {"two blocks with text around them", "# comment\n\n" + block(a.body) + "between\n" + block(b.body) + "tail",
       Outcome::Certificates, {a.der, b.der}},
      {"blanks and tabs around markers and lines", block(a.body, " \t-----BEGIN CERTIFICATE-----\t ",
                                                         "\t-----END CERTIFICATE----- ", " \t\n"),
       Outcome::Certificates, {a.der}},
      {"CRLF line ends", block(a.body, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", "\r\n"),
       Outcome::Certificates, {a.der}},
      {"bare CR line ends", block(a.body, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", "\r"),
       Outcome::Certificates, {a.der}},
      {"blank lines inside the block", "-----BEGIN CERTIFICATE-----\n\n" + a.body + "\n \n-----END CERTIFICATE-----\n",
       Outcome::Certificates, {a.der}},
      {"no opening marker", "just text\n" + a.der, Outcome::Certificates, {}},
      {"another label with Base64 content", block(b.body, "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"),
       Outcome::Certificates, {}},
      {"lower-case marker", block(a.body, "-----begin certificate-----", "-----end certificate-----"),
       Outcome::Certificates, {}},
      {"padding left out", block(unpadded), Outcome::Certificates, {a.der}},
      {"two equal blocks", block(a.body) + block(a.body), Outcome::Certificates, {a.der, a.der}},
      {"unclosed block at line 10", "1\n2\n3\n4\n5\n6\n7\n8\n9\n-----BEGIN CERTIFICATE-----\n", Outcome::IllegalState,
       {}, "Non-closed '-----BEGIN CERTIFICATE-----' block at line 10 : /etc/ssl/bundle.pem"},
      {"unclosed block after a good one", block(a.body) + "-----BEGIN CERTIFICATE-----\n" + a.body,
       Outcome::IllegalState, {}, "Non-closed '-----BEGIN CERTIFICATE-----' block at line "},
      {"a blank inside a Base64 line", block(blankInside), Outcome::IllegalArgument, {}},
      {"a header line inside the block", block("Proc-Type: 4,ENCRYPTED\n" + a.body), Outcome::IllegalArgument, {}},
      {"padding followed by more", block("aGVsbG8=AAAA"), Outcome::IllegalArgument, {}},
      {"incomplete padding", block("aGVsbA="), Outcome::IllegalArgument, {}},
      {"a last group of one character", block("aGVsQ"), Outcome::IllegalArgument, {}},
      {"a byte above 0x7F", block(a.body.substr(0, 5) + "\xc3\xa9" + a.body.substr(5)), Outcome::IllegalArgument, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Outcome::Certificates: {
        std::istringstream input(c.text);
        const auto certificates = readPemBundle(input, "/etc/ssl/bundle.pem");
        std::vector<std::string> ders;
        for (const auto& certificate : certificates) ders.push_back(certificate.der());
        EXPECT_EQ(ders, c.ders);
        break;
      }
      case Outcome::IllegalState:
        try {
          readPemBundle(std::string_view(c.text), "/etc/ssl/bundle.pem");
          ADD_FAILURE() << "no failure";
        } catch (const quill::util::IllegalStateException& error) {
          EXPECT_TRUE(startsWith(error.what(), c.message)) << error.what();
        }
        break;
      case Outcome::IllegalArgument:
        EXPECT_THROW(readPemBundle(std::string_view(c.text), "/etc/ssl/bundle.pem"),
                     quill::util::IllegalArgumentException);
        break;
    }
  }
}

TEST(ReadPemBundle, ABlockThatIsNoCertificateFailsTheWholeRead) {
  const auto a = pemOf(makeCertificate("A", nullptr));
  for (const std::string& body : {std::string(), std::string("aGVsbG8=")}) {
    EXPECT_THROW(readPemBundle(std::string_view(block(a.body) + block(body)), "x"), CertificateParsingException);
  }
}

}  // namespace
}  // namespace app::nativecerts
