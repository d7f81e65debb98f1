// X509Certificate and Key against certificates and keys made by the openssl command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SecCoreFixtures.h"
#include "TestHome.h"
#include "qxmox/CharArray.h"
#include "qxmox/Exception.h"
#include "qxseccore/Certificate.h"
#include "qxseccore/Key.h"

using QxMoxArray::CharArray_t;
using QxMoxStr::String_t;
using QxSecCore::Key;
using QxSecCore::X509Certificate;
using QxTest::ReadFile;
using QxTest::RunCommand;

namespace {

CharArray_t Bytes(const std::string& s) { return CharArray_t(std::string_view(s)); }

class CertTest : public QxTest::HomeTest {
 protected:
  std::string Path(const std::string& name) const { return home / name; }
};

}  // namespace

TEST_F(CertTest, OpensslPemRoundTripsWithNamesSerialAndDates) {
  RunCommand("cd '" + home.Path() + "' && openssl req -x509 -newkey rsa:1024 -nodes -utf8" +
             " -keyout key.pem -out cert.pem -days 30 -set_serial 123456789012345678901234567890" +
             " -subj '/O=Qx Test/CN=n\xC3\xB6"
             "de-1' 2>/dev/null");
  const std::string pem = ReadFile(Path("cert.pem"));

  const X509Certificate cert(Bytes(pem));
  EXPECT_EQ(cert.GetEncoded().ToStdString(), pem);
  EXPECT_EQ(cert.GetSubjectCN(), String_t("n\xC3\xB6"
                                          "de-1"));
  EXPECT_EQ(cert.GetIssuerCN(), String_t("n\xC3\xB6"
                                         "de-1"));
  EXPECT_EQ(cert.GetSerial(), String_t("123456789012345678901234567890"));
  EXPECT_TRUE(cert.CheckValidity());
  EXPECT_EQ(cert.GetNotAfter() - cert.GetNotBefore(), 30 * 86400);
  EXPECT_NE(cert.Native(), nullptr);

  // The text form parses the same, text around the block is skipped, and copies share.
  const X509Certificate fromText(String_t("leading text\n" + pem + "trailing text\n"));
  EXPECT_TRUE(fromText == cert);
  const X509Certificate copy = cert;
  EXPECT_EQ(copy.Native(), cert.Native());
  EXPECT_TRUE(X509Certificate::FromNative(cert.Native()) == cert);
}

TEST_F(CertTest, IssuerAndValidityComeFromTheSigningAuthority) {
  QxTest::OpensslCa ca(home.Path());
  ca.Issue("current", "leaf-now", "20200101000000Z", "20991231000000Z");
  ca.Issue("expired", "leaf-old", "20200101000000Z", "20200201000000Z");
  ca.Issue("future", "leaf-new", "20990101000000Z", "21000101000000Z");

  const X509Certificate current(Bytes(ReadFile(Path("current.pem"))));
  EXPECT_EQ(current.GetSubjectCN(), String_t("leaf-now"));
  EXPECT_EQ(current.GetIssuerCN(), String_t("Test CA"));
  EXPECT_EQ(current.GetSerial(), String_t("4096"));  // serial file 0x1000
  EXPECT_TRUE(current.CheckValidity());

  const X509Certificate expired(Bytes(ReadFile(Path("expired.pem"))));
  EXPECT_FALSE(expired.CheckValidity());
  EXPECT_EQ(expired.GetNotBefore(), 1577836800);  // 2020-01-01T00:00:00Z
  EXPECT_EQ(expired.GetNotAfter(), 1580515200);   // 2020-02-01T00:00:00Z
  EXPECT_EQ(expired.GetSerial(), String_t("4097"));

  const X509Certificate future(Bytes(ReadFile(Path("future.pem"))));
  EXPECT_FALSE(future.CheckValidity());
  EXPECT_EQ(future.GetNotAfter(), 4102444800);  // 2100-01-01T00:00:00Z, a GeneralizedTime

  // A subject without a common name gives the empty string.
  RunCommand("cd '" + home.Path() + "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem" +
             " -out nocn.pem -days 1 -subj '/O=No Common Name' 2>/dev/null");
  EXPECT_EQ(X509Certificate(Bytes(ReadFile(Path("nocn.pem")))).GetSubjectCN(), String_t(""));
}

TEST_F(CertTest, MalformedCertificatesAreRefusedWithOpensslText) {
  RunCommand("cd '" + home.Path() +
             "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout key.pem" +
             " -out cert.pem -days 1 -subj '/CN=x' 2>/dev/null && openssl x509 -in cert.pem" +
             " -outform DER -out cert.der");
  const std::string pem = ReadFile(Path("cert.pem"));
  std::string badBase64 = pem;
  badBase64[pem.find('\n') + 10] = '*';
  std::string flipped = pem;  // valid base64, broken DER
  flipped[pem.find('\n') + 5] = flipped[pem.find('\n') + 5] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"garbage", "not a certificate at all"},
      {"truncated", pem.substr(0, pem.size() / 2)},
      {"missing end line", pem.substr(0, pem.find("-----END"))},
      {"bad base64", badBase64},
      {"broken DER", flipped},
      {"DER instead of PEM", ReadFile(Path("cert.der"))},
      {"private key", ReadFile(Path("key.pem"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      X509Certificate cert(Bytes(row.bytes));
      ADD_FAILURE() << "accepted";
    } catch (const QxMoxMsg::IllegalArgumentError_t& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid PEM certificate: "), std::string::npos);
    }
  }

  const X509Certificate empty;
  EXPECT_TRUE(empty.IsNull());
  EXPECT_THROW(empty.GetEncoded(), QxMoxMsg::IllegalStateError_t);
  EXPECT_THROW(empty.CheckValidity(), QxMoxMsg::IllegalStateError_t);
  EXPECT_THROW(X509Certificate::FromNative(nullptr), QxMoxMsg::IllegalArgumentError_t);
}

TEST_F(CertTest, OpensslPrivateKeysRoundTripAsPkcs8) {
  RunCommand("cd '" + home.Path() +
             "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024" +
             " -out key.pem 2>/dev/null && openssl rsa -in key.pem -traditional -out trad.pem" +
             " 2>/dev/null");
  const std::string pkcs8 = ReadFile(Path("key.pem"));
  const Key key(Key::TYPE_RSA_PRIVATE, Bytes(pkcs8));
  EXPECT_EQ(key.GetType(), Key::TYPE_RSA_PRIVATE);
  EXPECT_EQ(key.GetEncoded().ToStdString(), pkcs8);
  EXPECT_NE(key.Native(), nullptr);

  // The traditional form is read and written back as PKCS#8.
  const std::string trad = ReadFile(Path("trad.pem"));
  ASSERT_NE(trad.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Key(1, trad.data(), trad.size()).GetEncoded().ToStdString(), pkcs8);

  // What we write, openssl reads as the same key.
  QxTest::WriteFile(Path("ours.pem"), key.GetEncoded().ToStdString());
  EXPECT_EQ(RunCommand("openssl rsa -in '" + Path("ours.pem") + "' -noout -modulus"),
            RunCommand("openssl rsa -in '" + Path("key.pem") + "' -noout -modulus"));
  EXPECT_EQ(Key::FromNative(key.Native()).GetEncoded().ToStdString(), pkcs8);
}

TEST_F(CertTest, BadPrivateKeysAreRefusedWithoutPrompting) {
  RunCommand("cd '" + home.Path() + "' && openssl genpkey -algorithm RSA" +
             " -pkeyopt rsa_keygen_bits:1024 -out key.pem 2>/dev/null" +
             " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes256" +
             " -pass pass:secret -out enc.pem 2>/dev/null" +
             " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem" +
             " && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null" +
             " && openssl req -x509 -key key.pem -out cert.pem -days 1 -subj /CN=x");
  const std::string key = ReadFile(Path("key.pem"));
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"garbage", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n"},
      {"truncated", key.substr(0, key.size() / 2)},
      {"encrypted", ReadFile(Path("enc.pem"))},
      {"elliptic curve", ReadFile(Path("ec.pem"))},
      {"public key only", ReadFile(Path("pub.pem"))},
      {"certificate", ReadFile(Path("cert.pem"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(Key(Key::TYPE_RSA_PRIVATE, Bytes(row.bytes)), QxMoxMsg::IllegalArgumentError_t);
  }
  EXPECT_THROW(Key(3, Bytes(key)), QxMoxMsg::IllegalArgumentError_t);
  EXPECT_THROW(Key(Key::TYPE_SYMMETRIC, CharArray_t()), QxMoxMsg::IllegalArgumentError_t);
  EXPECT_THROW(Key().GetEncoded(), QxMoxMsg::IllegalStateError_t);
  EXPECT_THROW(Key(Key::TYPE_SYMMETRIC, Bytes("k")).Native(), QxMoxMsg::IllegalStateError_t);
}

TEST_F(CertTest, PasswordKeysArePbkdf2HmacSha256) {
  // The expected bytes come from openssl's own PBKDF2 with the documented salt and count.
  std::string hex = RunCommand(
      "openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt pass:secret"
      " -kdfopt salt:QxSecCore.Key.PBKDF2-SHA256.v1 -kdfopt iter:100000 PBKDF2");
  std::string expected;
  for (size_t i = 0; i + 1 < hex.size(); ++i) {
    if (isxdigit(static_cast<unsigned char>(hex[i])) &&
        isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      expected += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      ++i;
    }
  }
  ASSERT_EQ(expected.size(), 16u);

  const Key key(String_t("secret"), Key::DERIVE_PBKDF2_SHA256);
  EXPECT_EQ(key.GetType(), Key::TYPE_SYMMETRIC);
  EXPECT_EQ(key.GetEncoded().ToStdString(), expected);
  EXPECT_EQ(Key(String_t("secret"), 1).GetEncoded(), key.GetEncoded());
  EXPECT_NE(Key(String_t("Secret"), 1).GetEncoded(), key.GetEncoded());
  EXPECT_THROW(Key(String_t("secret"), 2), QxMoxMsg::IllegalArgumentError_t);
}
