#include "partners/zv_crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/zv_globals.h"
#include "tests/partners/partners_test_util.h"
#include "tests/support/zv_test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using zvptest::has_line;
using zvptest::log_messages;
using zvptest::test_key;

namespace {

const std::string kDigestInfoPrefix("\x30\x35\x30\x09\x06\x05\x2B\x0E\x03\x02\x1A\x05\x00\x04\x28",
                                    15);

struct PkeyDel {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Del {
  void operator()(X509 *x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

Pkey load_key(const std::string &path) {
  EVP_PKEY *k = nullptr;
  EXPECT_EQ(load_private_key_from_file(path.c_str(), &k), 0) << path;
  return Pkey(k);
}

Cert load_cert(const std::string &path) {
  X509 *c = nullptr;
  EXPECT_EQ(load_cert_struct_from_file(&c, path.c_str()), 0) << path;
  return Cert(c);
}

std::string digest_text(const std::string &data) {
  char out[ZV_HEX_DIGEST_SIZE];
  EXPECT_NE(hex_digest(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out),
            nullptr);
  return out;
}

std::string sign(EVP_PKEY *key, const std::string &data) {
  std::vector<char> sig(ZV_DIGEST_SIZE);
  unsigned long len = 0;
  auto *bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(data.data()));
  EXPECT_EQ(hex_RSAsign(key, bytes, data.size(), &len, sig.data()), sig.data());
  return std::string(sig.data(), len);
}

int verify(EVP_PKEY *key, const std::string &data, const std::string &sig) {
  auto *bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(data.data()));
  auto *s = reinterpret_cast<unsigned char *>(const_cast<char *>(sig.data()));
  return hex_RSAverify(key, bytes, data.size(), s, static_cast<unsigned>(sig.size()));
}

// The raw PKCS#1 type-1 signature of `block`, made by the openssl command.
std::string openssl_raw_sign(const std::string &dir, const std::string &key_path,
                             const std::string &block) {
  zvtest::write_file(dir + "/block.bin", block);
  std::string cmd = "openssl pkeyutl -sign -inkey '" + key_path + "' -in '" + dir +
                    "/block.bin' -out '" + dir + "/raw.sig' -pkeyopt rsa_padding_mode:pkcs1";
  EXPECT_EQ(zvtest::shell(cmd), 0) << cmd;
  return zvtest::read_file(dir + "/raw.sig");
}

}  // namespace

TEST(HexDigest, PublishedSha1Values) {
  struct Case {
    std::string data;
    const char *hex;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto &c : cases) {
    char out[ZV_HEX_DIGEST_SIZE];
    memset(out, 'x', sizeof out);
    const auto *d = reinterpret_cast<const unsigned char *>(c.data.data());
    ASSERT_EQ(hex_digest(d, c.data.size(), out), out);
    EXPECT_STREQ(out, c.hex) << "data: " << c.data;
    memset(out, 'x', sizeof out);
    EXPECT_EQ(hex_digest3(d, c.data.size(), out), 20);
    EXPECT_STREQ(out, c.hex);
  }
}

TEST(HexDigest, AgreesWithOpensslOnBinaryData) {
  std::string dir = zvtest::scratch_dir("digest");
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>((i * 131) & 0xff));
  zvtest::write_file(dir + "/data.bin", data);
  std::string out;
  ASSERT_EQ(zvtest::shell("openssl dgst -sha1 -r '" + dir + "/data.bin'", &out), 0);
  EXPECT_EQ(digest_text(data), out.substr(0, 40));
}

class Signature : public testing::TestWithParam<int> {};

// The signature must be the one every peer computes: the openssl command recovers the
// exact 55-byte DigestInfo over the hex text, and its own raw signature of that block
// is byte for byte ours.
TEST_P(Signature, MatchesTheIndependentImplementation) {
  const auto &files = test_key(GetParam());
  std::string dir = zvtest::scratch_dir("sign");
  Pkey key = load_key(files.key);
  ASSERT_TRUE(key);
  for (const std::string &data : {std::string("ISA*00*  hello\n"), std::string("\0\1\2\xff", 4),
                                 std::string()}) {
    std::string sig = sign(key.get(), data);
    ASSERT_EQ(sig.size(), static_cast<size_t>(GetParam() / 8));
    zvtest::write_file(dir + "/sig.bin", sig);
    std::string cmd = "openssl pkeyutl -verifyrecover -certin -inkey '" + files.cert +
                      "' -in '" + dir + "/sig.bin' -out '" + dir +
                      "/recovered.bin' -pkeyopt rsa_padding_mode:pkcs1";
    ASSERT_EQ(zvtest::shell(cmd), 0) << cmd;
    std::string recovered = zvtest::read_file(dir + "/recovered.bin");
    std::string expected = kDigestInfoPrefix + digest_text(data);
    ASSERT_EQ(expected.size(), 55u);
    EXPECT_EQ(zvtest::hex(recovered), zvtest::hex(expected));
    EXPECT_EQ(zvtest::hex(openssl_raw_sign(dir, files.key, expected)), zvtest::hex(sig));
    EXPECT_EQ(verify(key.get(), data, sig), 1);
  }
}

TEST_P(Signature, VerifiesWithThePublicKeyOfTheCertificate) {
  const auto &files = test_key(GetParam());
  Pkey key = load_key(files.key);
  Cert cert = load_cert(files.cert);
  ASSERT_TRUE(key && cert);
  std::string data = "the message";
  std::string sig = sign(key.get(), data);
  EVP_PKEY *pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(verify(pub, data, sig), 1);
}

TEST_P(Signature, RejectsOtherShapesAndDamage) {
  const auto &files = test_key(GetParam());
  const auto &other = test_key(GetParam(), "other");
  std::string dir = zvtest::scratch_dir("reject");
  Pkey key = load_key(files.key);
  Pkey other_key = load_key(other.key);
  ASSERT_TRUE(key && other_key);
  std::string data = "ISA*00*payload";
  std::string hex = digest_text(data);
  std::string good = sign(key.get(), data);

  // The usual SHA-1 signature: DigestInfo over the 20 raw digest bytes.
  zvtest::write_file(dir + "/data.bin", data);
  ASSERT_EQ(zvtest::shell("openssl dgst -sha1 -sign '" + files.key + "' -out '" + dir +
                          "/std.sig' '" + dir + "/data.bin'"),
            0);
  std::string standard = zvtest::read_file(dir + "/std.sig");

  // The library's own RSA_sign(NID_sha1, hex, 40): the SHA-1 prefix for 20 bytes
  // (... 04 14) in front of the 40 characters. Its RSA_verify accepts it; peers do not.
  std::string lib_shape;
  {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA *rsa = EVP_PKEY_get1_RSA(key.get());
    std::vector<unsigned char> out(RSA_size(rsa));
    unsigned int olen = 0;
    ASSERT_EQ(RSA_sign(NID_sha1, reinterpret_cast<const unsigned char *>(hex.data()), 40,
                       out.data(), &olen, rsa),
              1);
    EXPECT_EQ(RSA_verify(NID_sha1, reinterpret_cast<const unsigned char *>(hex.data()), 40,
                         out.data(), olen, rsa),
              1);
    RSA_free(rsa);
#pragma GCC diagnostic pop
    lib_shape.assign(reinterpret_cast<char *>(out.data()), olen);
  }
  std::string lib_block =
      std::string("\x30\x21\x30\x09\x06\x05\x2B\x0E\x03\x02\x1A\x05\x00\x04\x14", 15) + hex;
  EXPECT_EQ(zvtest::hex(openssl_raw_sign(dir, files.key, lib_block)), zvtest::hex(lib_shape));

  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string truncated = good.substr(0, good.size() - 1);

  CaptureStderr();
  EXPECT_EQ(verify(key.get(), data, standard), 0);
  EXPECT_EQ(verify(key.get(), data, lib_shape), 0);
  EXPECT_EQ(verify(key.get(), data, flipped), 0);
  EXPECT_EQ(verify(key.get(), data, truncated), 0);
  EXPECT_EQ(verify(key.get(), data + "x", good), 0);
  EXPECT_EQ(verify(other_key.get(), data, good), 0);
  GetCapturedStderr();
  EXPECT_EQ(verify(key.get(), data, good), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(KeySizes, Signature, testing::Values(1024, 2048));

TEST(SignatureKeySize, ShortModulusIsRefusedWithoutWriting) {
  for (int bits : {512, 520}) {
    Pkey key = load_key(test_key(bits).key);
    ASSERT_TRUE(key);
    std::vector<char> out(ZV_DIGEST_SIZE, '\x5a');
    unsigned long len = 4242;
    unsigned char data[] = "abc";
    CaptureStderr();
    EXPECT_EQ(hex_RSAsign(key.get(), data, 3, &len, out.data()), nullptr);
    auto lines = log_messages(GetCapturedStderr());
    EXPECT_TRUE(has_line(lines, "ERROR: hex_RSAsign(), RSA key modulus of " +
                                    std::to_string(bits / 8) +
                                    " bytes cannot sign, it must be 66 to 1024 bytes\n"))
        << zvptest::joined(lines);
    EXPECT_EQ(len, 4242u);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(ZV_DIGEST_SIZE, '\x5a'));
  }
}

TEST(SignatureKeySize, SmallestUsableModulusSigns) {
  const auto &files = test_key(528);
  std::string dir = zvtest::scratch_dir("sign528");
  Pkey key = load_key(files.key);
  ASSERT_TRUE(key);
  std::string sig = sign(key.get(), "abc");
  ASSERT_EQ(sig.size(), 66u);
  std::string expected = kDigestInfoPrefix + digest_text("abc");
  EXPECT_EQ(zvtest::hex(openssl_raw_sign(dir, files.key, expected)), zvtest::hex(sig));
  EXPECT_EQ(verify(key.get(), "abc", sig), 1);
}

TEST(SignatureKeySize, NonRsaKeyIsRefused) {
  std::unique_ptr<EVP_PKEY, PkeyDel> ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  std::vector<char> out(ZV_DIGEST_SIZE);
  unsigned long len = 0;
  unsigned char data[] = "abc";
  CaptureStderr();
  EXPECT_EQ(hex_RSAsign(ec.get(), data, 3, &len, out.data()), nullptr);
  EXPECT_EQ(hex_RSAverify(ec.get(), data, 3, reinterpret_cast<unsigned char *>(out.data()), 64),
            0);
  auto lines = log_messages(GetCapturedStderr());
  EXPECT_TRUE(has_line(lines, "ERROR: hex_RSAsign(), the signing key is not an RSA key\n"));
}

TEST(Hex, HexifyAndDehexify) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xff};
  char out[16];
  EXPECT_EQ(hexify_string(bytes, 3, out), 6u);
  EXPECT_STREQ(out, "000fff");
  EXPECT_EQ(hexify_string(bytes, 0, out), 0u);
  EXPECT_STREQ(out, "");

  struct Case {
    const char *text;
    unsigned long len;
    std::string bytes;  // every byte written, the NUL after them included
    unsigned long result;
  } cases[] = {
      {"000FFF", 6, std::string("\x00\x0f\xff\x00", 4), 3},
      {"000fff", 6, std::string("\x00\x0f\xff\x00", 4), 3},
      {"1g", 2, std::string("\x01\x00", 2), 1},
      {"g1", 2, std::string("\x00\x00", 2), 1},
      {"gg", 2, std::string("\x00\x00", 2), 1},
      {"Ab", 2, std::string("\xab\x00", 2), 1},
      {"0x", 2, std::string("\x00\x00", 2), 1},
      {"abc", 3, std::string("\xab\x0c\x00", 3), 1},
      {"abcd", 3, std::string("\xab\x0c\x00", 3), 1},  // nothing beyond len is read
      {"", 0, std::string("\x00", 1), 0},
  };
  for (const auto &c : cases) {
    unsigned char got[16];
    memset(got, 0x77, sizeof got);
    EXPECT_EQ(dehexify_string(c.text, c.len, got), c.result) << c.text;
    EXPECT_EQ(zvtest::hex(got, c.bytes.size()), zvtest::hex(c.bytes)) << c.text;
    EXPECT_EQ(got[c.bytes.size()], 0x77) << "wrote past the end for " << c.text;
  }
}

TEST(Hex, RoundTripOfEveryByte) {
  unsigned char bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
  char text[513];
  ASSERT_EQ(hexify_string(bytes, 256, text), 512u);
  EXPECT_EQ(std::string(text, 6), "000102");
  EXPECT_EQ(std::string(text + 506), "fdfeff");
  unsigned char back[257];
  ASSERT_EQ(dehexify_string(text, 512, back), 256u);
  EXPECT_EQ(memcmp(back, bytes, 256), 0);
}

class PemLoading : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = zvtest::scratch_dir("pem");
    ERR_clear_error();
  }
  std::string dir_;
};

TEST_F(PemLoading, CertificateFailuresReportTheirTexts) {
  const auto &files = test_key(1024);
  zvtest::write_file(dir_ + "/garbage.pem", "this is not a certificate\n");
  zvtest::write_file(dir_ + "/empty.pem", "");
  struct Case {
    std::string path;
    std::vector<std::string> stderr_lines;
  } cases[] = {
      {dir_ + "/missing.pem",
       {dir_ + "/missing.pem: No such file or directory\n", "unable to load certificate\n"}},
      {dir_ + "/garbage.pem", {"unable to load certificate\n"}},
      {dir_ + "/empty.pem", {"unable to load certificate\n"}},
      {files.key, {"unable to load certificate\n"}},
  };
  for (const auto &c : cases) {
    X509 *cert = nullptr;
    CaptureStderr();
    EXPECT_EQ(load_cert_struct_from_file(&cert, c.path.c_str()), -1) << c.path;
    auto lines = log_messages(GetCapturedStderr());
    EXPECT_EQ(lines, c.stderr_lines) << c.path;
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left filled";
  }
  X509 *cert = nullptr;
  CaptureStderr();
  EXPECT_EQ(load_cert_struct_from_file(&cert, nullptr), -1);
  EXPECT_TRUE(has_line(log_messages(GetCapturedStderr()), "unable to load certificate\n"));
}

TEST_F(PemLoading, CertificateReadsTheFirstOfTheFile) {
  const auto &first = test_key(1024, "first", "US", "Acme Telecom");
  const auto &second = test_key(1024, "second");
  std::string both = dir_ + "/both.pem";
  zvtest::write_file(both, zvtest::read_file(first.cert) + zvtest::read_file(second.cert));
  Cert cert = load_cert(both);
  ASSERT_TRUE(cert);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
  EXPECT_STREQ(name, "/C=US/O=Acme Telecom/CN=first");
}

TEST_F(PemLoading, PrivateKeyFailuresReportTheirTexts) {
  const auto &files = test_key(1024);
  zvtest::write_file(dir_ + "/garbage.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n");
  std::unique_ptr<EVP_PKEY, PkeyDel> ec(EVP_EC_gen("P-256"));
  FILE *f = fopen((dir_ + "/ec.pem").c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  struct Case {
    std::string path;
    std::vector<std::string> stderr_lines;
  } cases[] = {
      {dir_ + "/missing.pem",
       {dir_ + "/missing.pem: No such file or directory\n", "unable to load Private Key\n"}},
      {dir_ + "/garbage.pem", {"unable to load Private Key\n"}},
      {files.cert, {"unable to load Private Key\n"}},
      {dir_ + "/ec.pem", {dir_ + "/ec.pem: not an RSA private key\n", "unable to load Private Key\n"}},
  };
  for (const auto &c : cases) {
    EVP_PKEY *key = nullptr;
    CaptureStderr();
    EXPECT_EQ(load_private_key_from_file(c.path.c_str(), &key), -1) << c.path;
    EXPECT_EQ(log_messages(GetCapturedStderr()), c.stderr_lines) << c.path;
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  EVP_PKEY *key = nullptr;
  CaptureStderr();
  EXPECT_EQ(load_private_key_from_file(nullptr, &key), -1);
  EXPECT_EQ(log_messages(GetCapturedStderr()),
            (std::vector<std::string>{"no keyfile specified\n", "unable to load Private Key\n"}));
}

TEST_F(PemLoading, TraditionalAndPkcs8KeysSignAlike) {
  const auto &files = test_key(1024);
  std::string trad = dir_ + "/trad.pem";
  ASSERT_EQ(zvtest::shell("openssl rsa -in '" + files.key + "' -traditional -out '" + trad +
                          "' 2>/dev/null"),
            0);
  ASSERT_NE(zvtest::read_file(trad).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  Pkey a = load_key(files.key);
  Pkey b = load_key(trad);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(zvtest::hex(sign(a.get(), "x")), zvtest::hex(sign(b.get(), "x")));
}

// print_callback is driven directly with the pieces a printer would write.
TEST(PrintCallback, SplitsWritesIntoLines) {
  struct Case {
    const char *name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  } cases[] = {
      {"one line", {"abc\n"}, {"  abc\n"}},
      {"line in pieces", {"ab", "c", "\n"}, {"  abc\n"}},
      {"two lines in one write", {"a\nbc\n"}, {"  a\n", "  bc\n"}},
      {"bare newlines dropped", {"\n", "a\n\n\nb\n", "\n"}, {"  a\n", "  b\n"}},
      {"tail without newline dropped", {"x\ny"}, {"  x\n"}},
      {"tail joins the next write", {"x\ny", "z\n"}, {"  x\n", "  yz\n"}},
      {"one character and newline kept", {"q\n"}, {"  q\n"}},
  };
  debug_level = 1;
  for (const auto &c : cases) {
    char line[ZV_PRINT_LINE_SIZE];
    line[0] = '\0';
    BIO *bio = BIO_new(BIO_s_null());
    BIO_set_callback_arg(bio, line);
    CaptureStderr();
    for (const auto &w : c.writes)
      EXPECT_EQ(print_callback(bio, BIO_CB_WRITE, w.data(), static_cast<int>(w.size()), 0, 77), 77);
    EXPECT_EQ(log_messages(GetCapturedStderr()), c.lines) << c.name;
    BIO_free(bio);
  }
  debug_level = 0;
}

TEST(PrintCallback, IgnoresOtherOperationsAndCutsLongLines) {
  char line[ZV_PRINT_LINE_SIZE];
  line[0] = '\0';
  BIO *bio = BIO_new(BIO_s_null());
  BIO_set_callback_arg(bio, line);
  debug_level = 1;
  CaptureStderr();
  EXPECT_EQ(print_callback(bio, BIO_CB_WRITE | BIO_CB_RETURN, "a\n", 2, 0, 5), 5);
  EXPECT_EQ(print_callback(bio, BIO_CB_PUTS, "b\n", 2, 0, 6), 6);
  std::string lng(1500, 'L');
  print_callback(bio, BIO_CB_WRITE, lng.data(), 1000, 0, 1);
  print_callback(bio, BIO_CB_WRITE, lng.data(), 500, 0, 1);
  print_callback(bio, BIO_CB_WRITE, "\nnext\n", 6, 0, 1);
  auto lines = log_messages(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  " + std::string(1022, 'L') + "\n");
  EXPECT_EQ(lines[1], "  next\n");
  debug_level = 0;
  CaptureStderr();
  print_callback(bio, BIO_CB_WRITE, "quiet\n", 6, 0, 1);
  EXPECT_EQ(GetCapturedStderr(), "");
  BIO_free(bio);
}

namespace {

// The non-empty lines of a text, each with the printout's two blanks in front.
std::vector<std::string> as_printed(const std::string &text, const std::string &indent = "") {
  std::vector<std::string> out;
  for (const auto &l : zvtest::split_lines(text))
    if (!l.empty()) out.push_back("  " + indent + l + "\n");
  return out;
}

std::vector<std::string> captured_lines(const std::function<int()> &fn, int expect = 0) {
  CaptureStderr();
  EXPECT_EQ(fn(), expect);
  return log_messages(GetCapturedStderr());
}

}  // namespace

TEST(Printouts, CertificateTextMatchesTheOpensslCommand) {
  const auto &files = test_key(1024, "printed", "US", "Acme Telecom");
  Cert cert = load_cert(files.cert);
  ASSERT_TRUE(cert);
  std::string text;
  ASSERT_EQ(zvtest::shell("openssl x509 -noout -text -nameopt compat -certopt compatible -in '" +
                              files.cert + "'",
                          &text),
            0);
  debug_level = 1;
  auto lines = captured_lines([&] { return dump_X509(cert.get()); });
  EXPECT_EQ(lines, as_printed(text));
  EXPECT_TRUE(has_line(lines, "          Subject: C=US, O=Acme Telecom, CN=printed\n"))
      << zvptest::joined(lines);
  debug_level = 0;
  EXPECT_TRUE(captured_lines([&] { return dump_X509(cert.get()); }).empty());
}

TEST(Printouts, PemPrintoutIsTheFile) {
  const auto &files = test_key(1024);
  Cert cert = load_cert(files.cert);
  ASSERT_TRUE(cert);
  debug_level = 1;
  auto lines = captured_lines([&] { return dump_PEM_X509(cert.get()); });
  debug_level = 0;
  EXPECT_EQ(lines, as_printed(zvtest::read_file(files.cert)));
  EXPECT_EQ(lines.front(), "  -----BEGIN CERTIFICATE-----\n");
}

TEST(Printouts, KeyPrintoutIsIndented) {
  const auto &files = test_key(1024);
  Pkey key = load_key(files.key);
  ASSERT_TRUE(key);
  std::string text;
  ASSERT_EQ(zvtest::shell("openssl rsa -noout -text -in '" + files.key + "'", &text), 0);
  debug_level = 1;
  auto lines = captured_lines([&] { return dump_RSA(key.get(), 6); });
  debug_level = 0;
  EXPECT_EQ(lines, as_printed(text, "      "));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "        Private-Key: (1024 bit, 2 primes)\n");
}

TEST(Printouts, ErrorQueueIsPrintedAndEmptied) {
  ERR_clear_error();
  BIO *mem = BIO_new_mem_buf("junk", 4);
  EXPECT_EQ(PEM_read_bio_X509(mem, nullptr, nullptr, nullptr), nullptr);
  BIO_free(mem);
  ASSERT_NE(ERR_peek_error(), 0u);
  debug_level = 1;
  auto lines = captured_lines([] { return print_ssl_errors(); });
  debug_level = 0;
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("no start line"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("  ", 0), 0u);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Printouts, MissingArgumentsAreAsserted) {
  CaptureStderr();
  EXPECT_EQ(dump_X509(nullptr), -1);
  EXPECT_EQ(dump_PEM_X509(nullptr), -1);
  EXPECT_EQ(dump_RSA(nullptr, 0), -1);
  auto lines = log_messages(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto &l : lines) EXPECT_EQ(l.rfind("ASSERT Failed: zv_crypto: line ", 0), 0u) << l;
}

namespace {

struct SslCtxDel {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslDel {
  void operator()(SSL *s) const { SSL_free(s); }
};

}  // namespace

// A real handshake in memory, then the client's report of the server.
TEST(PeerCerts, ReportsTheSessionOfAHandshake) {
  const auto &files = test_key(2048, "zvserver", "US", "Acme Telecom");
  std::unique_ptr<SSL_CTX, SslCtxDel> sctx(SSL_CTX_new(TLS_server_method()));
  std::unique_ptr<SSL_CTX, SslCtxDel> cctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_file(sctx.get(), files.cert.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx.get(), files.key.c_str(), SSL_FILETYPE_PEM), 1);
  std::unique_ptr<SSL, SslDel> server(SSL_new(sctx.get()));
  std::unique_ptr<SSL, SslDel> client(SSL_new(cctx.get()));
  BIO *cb = nullptr;
  BIO *sb = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&cb, 0, &sb, 0), 1);
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_bio(server.get(), sb, sb);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  bool cdone = false;
  bool sdone = false;
  for (int i = 0; i < 100 && !(cdone && sdone); ++i) {
    if (!cdone) cdone = SSL_do_handshake(client.get()) == 1;
    if (!sdone) sdone = SSL_do_handshake(server.get()) == 1;
  }
  ASSERT_TRUE(cdone && sdone);

  debug_level = 1 | 128;
  CaptureStdout();
  CaptureStderr();
  print_peer_certs(0, client.get(), 1, 1);
  auto out = log_messages(GetCapturedStdout());
  auto err = log_messages(GetCapturedStderr());
  debug_level = 0;
  std::vector<std::string> expected_start = {
      "== Peer Certificates ======================\n",
      "--- Start Certificate chain\n",
      " 0 s:/C=US/O=Acme Telecom/CN=zvserver\n",
      "   i:/C=US/O=Acme Telecom/CN=zvserver\n",
      "--- End of Certificate chain\n",
      "--- Server certificate\n",
      "  subject=/C=US/O=Acme Telecom/CN=zvserver\n",
      "  issuer=/C=US/O=Acme Telecom/CN=zvserver\n",
      "--- No client certificate CA names sent\n",
  };
  ASSERT_GE(out.size(), expected_start.size() + 4) << zvptest::joined(out);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + expected_start.size()),
            expected_start);
  std::string rw = out[expected_start.size()];
  EXPECT_EQ(rw.rfind("--- SSL handshake has read ", 0), 0u) << rw;
  EXPECT_EQ(out[expected_start.size() + 1],
            std::string("--- New, ") + SSL_get_version(client.get()) + ", Cipher is " +
                SSL_CIPHER_get_name(SSL_get_current_cipher(client.get())) + "\n");
  EXPECT_EQ(out[expected_start.size() + 2], "--- Server public key is 2048 bit\n");
  EXPECT_EQ(out.back(), "== END Peer Certificates ==================\n");
  // With showcerts the chain's certificate is printed once, in PEM form.
  EXPECT_EQ(std::count(err.begin(), err.end(), "--- Peer Certificate\n"), 1);
  EXPECT_TRUE(has_line(err, "  -----BEGIN CERTIFICATE-----\n"));

  CaptureStdout();
  print_peer_certs(0, client.get(), 0, 0);
  out = log_messages(GetCapturedStdout());
  ASSERT_EQ(out.size(), 3u) << zvptest::joined(out);
  EXPECT_EQ(out[1].rfind("--- New, ", 0), 0u);
}

TEST(PeerCerts, SessionWithoutHandshake) {
  std::unique_ptr<SSL_CTX, SslCtxDel> ctx(SSL_CTX_new(TLS_client_method()));
  std::unique_ptr<SSL, SslDel> ssl(SSL_new(ctx.get()));
  CaptureStdout();
  print_peer_certs(0, ssl.get(), 1, 0);
  auto out = log_messages(GetCapturedStdout());
  EXPECT_EQ(out, (std::vector<std::string>{
                     "== Peer Certificates ======================\n",
                     "--- no peer certificate available\n",
                     "--- No client certificate CA names sent\n",
                     "--- SSL handshake has read 0 bytes and written 0 bytes\n",
                     "--- New, (NONE), Cipher is (NONE)\n",
                     "== END Peer Certificates ==================\n",
                 }));
}
