// The version-2 envelopes built with the system's own codec: integrity and signed EDI,
// the integrity and signed receipts, and the status message.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/zv_builders_shared.h"
#include "client/zv_client_util.h"
#include "client/zv_encode.h"
#include "client/zv_message.h"
#include "codec/zv_asn1.h"
#include "partners/zv_crypto.h"
#include "runtime/zv_globals.h"
#include "runtime/zv_log.h"
#include "runtime/zv_status_code.h"

using zv_client::encode_envelope;
using zv_client::LentString;
using zv_client::Owned;
using zv_client::set_obj;

namespace {

using Integrity = Owned<ZV_EDI_MSGtype03, ZV_EDI_MSG_03_free>;
using Signed = Owned<ZV_EDI_MSGtype09, ZV_EDI_MSG_09_free>;
using Receipt = Owned<ZV_RECEIPT_MSGtype04, ZV_RECEIPT_MSG_04_free>;
using Status = Owned<ZV_STATUS_MSGtype, ZV_STATUS_MSG_free>;

// Gives the slot the registered object identifier for name through set_obj. An unregistered name
// is logged here, so each builder only has to return -1 when this gives false.
bool named(ASN1_OBJECT **slot, const char *name) {
  if (set_obj(slot, name)) return true;
  zv_log(-1, "ERROR: object identifier %s is not registered - cannot build ASN1 message\n",
         name);
  return false;
}

// Length of a NUL-ended text as the int that the ASN.1 setters take. Text after an earlier NUL is
// not counted.
int text_len(const char *p) { return static_cast<int>(strlen(p)); }

// One text of the certificate's issuer name, as zv_issuer_text gives it ("" when there is
// none). An issuer without it is no fault of the document: the local identity's load has
// said so once. A text that is there but cannot be had is logged with the builder's own
// wording; either way it is left empty.
std::string issuer_text(X509 *cert, int nid, const char *malloc_msg, const char *parse_msg) {
  std::string text;
  switch (zv_issuer_text(cert, nid, &text)) {
    case zv_issuer_text_t::unreadable:
      zv_log(-1, "%s", parse_msg);
      break;
    case zv_issuer_text_t::no_memory:
      zv_log(-1, "%s", malloc_msg);
      break;
    // Any other result, found or absent, logs nothing and returns the text as zv_issuer_text left
    // it.
    default:
      break;
  }
  return text;
}

// Copies the whole string, an empty one included, into the ASN.1 string. It gives false only when
// ASN1_STRING_set does not return 1.
bool set_text(ASN1_STRING *s, const std::string &v) {
  return ASN1_STRING_set(s, v.data(), static_cast<int>(v.size())) == 1;
}

// Receipt requests shorter than their fixed part would make the builders read past
// the request.
bool receipt_long_enough(const char *ibufp, int needed) {
  // strlen stops at the first NUL, so a request with a NUL before `needed` counts as short and is
  // skipped.
  int len = text_len(ibufp);
  if (len >= needed) return true;
  zv_log(-1,
         "ERROR: receipt input message of %d characters is shorter than %d - skipping "
         "message\n",
         len, needed);
  return false;
}

}  // namespace

// Builds the integrity envelope from the hex digest of the whole input text and the text itself.
// It returns the encoded length or -1, and on success the record's digest holds the hex digest.
int AsciiEDI_2_EDIwMI(Trans_ctl_rec *tctlp, const char *ibufp, char *obufp, int obuf_size) {
  if (tctlp == nullptr || ibufp == nullptr) {
    zv_client::soft_assert("zv_message", __LINE__);
    return -1;
  }
  int len = text_len(ibufp);
  // ZV_HEX_DIGEST_SIZE counts the NUL. The envelope and digest_length take one character less,
  // while the memcpy below also copies the NUL.
  char hex[ZV_HEX_DIGEST_SIZE];
  if (hex_digest(reinterpret_cast<const unsigned char *>(ibufp), static_cast<unsigned long>(len),
                 hex) == nullptr) {
    zv_log(-1, "ERROR: cannot compute the digest of the input message - skipping message\n");
    return -1;
  }
  // Owned frees the message on every return, including those after a failed setter.
  Integrity m(ZV_EDI_MSG_03_new());
  if (!m) return -1;
  ZV_EDI_MSGtype02 *c = m->ediIntegrityContent;
  if (!named(&m->ediIntegrityMessageId, "ZV_EDI_3") ||
      !named(&c->ediIntegrityAlgorithmId, "SHA1") ||
      !named(&c->ediInnerContent->ediMsgId, "ZV_EDI_1") ||
      ASN1_INTEGER_set(c->ediIntegrityVersion, 0) != 1)
    return -1;
  // Both lent strings stay in scope until the function returns, so they are in place through the
  // encode below.
  LentString content(&c->ediInnerContent->ediContent, ibufp, len, V_ASN1_OCTET_STRING);
  LentString digest(&c->ediIntegrityDigest, hex, ZV_HEX_DIGEST_SIZE - 1, V_ASN1_OCTET_STRING);
  int n = encode_envelope(i2d_ZV_EDI_MSG_integrity, m.get(), obufp, obuf_size,
                          "integrity EDI envelope",
                          "AE2EMI:i2d_ZV_EDI_MSG_integrity() returned a %d\n");
  // The record's digest is written only after the envelope has encoded, so a failed build leaves
  // it as the caller set it.
  if (n < 0) return -1;
  memcpy(tctlp->digest, hex, ZV_HEX_DIGEST_SIZE);
  tctlp->digest_length = ZV_HEX_DIGEST_SIZE - 1;
  return n;
}

// The builder name only labels the debug lines. The message gets one digest algorithm, one signer
// info, one country entry and one organization entry, filled from the local certificate's issuer
// and serial number and the RSA signature of the input text. On success the record's digest holds
// the signature in hex.
int zv_client::signed_edi_envelope(const char *builder, Trans_ctl_rec *tctlp,
                                   const char *ibufp, char *obufp, int obuf_size,
                                   EVP_PKEY *pRsa) {
  if (tctlp == nullptr || ibufp == nullptr) {
    zv_client::soft_assert("zv_message", __LINE__);
    return -1;
  }
  X509 *cert = tctlp->pLocalCert;
  if (debug_level & 128) {
    zv_log(1, "%s: Using Local X.509 Cert\n", builder);
    zv_log(128, "== Local X.509 Cert =======================\n");
    if (cert) dump_X509(cert);
    zv_log(128, "== END of Local X.509 Cert ================\n");
  }

  Signed m(ZV_EDI_MSG_09_new());
  if (!m) return -1;
  ZV_EDI_MSGtype08 *s = m->signedContent;
  if (!named(&m->signedEDImessage, "ZV_EDI_2") || ASN1_INTEGER_set(s->signedVersion, 0) != 1 ||
      !named(&s->innerContent->ediMsgId, "ZV_EDI_1"))
    return -1;

  // Each new element is pushed as soon as it is made, so the message owns it from then on. When
  // the push fails, the stack never took it, so it is freed here.
  ZV_EDI_MSGtype07A *alg = ZV_EDI_MSG_07A_new();
  if (alg == nullptr) return -1;
  if (sk_ZV_EDI_MSGtype07A_push(s->signedDigestAlgorithmS, alg) <= 0) {
    ZV_EDI_MSG_07A_free(alg);
    return -1;
  }
  ZV_EDI_MSGtype07 *signer = ZV_EDI_MSG_07_new();
  if (signer == nullptr) return -1;
  if (sk_ZV_EDI_MSGtype07_push(s->signerInfoS, signer) <= 0) {
    ZV_EDI_MSG_07_free(signer);
    return -1;
  }
  ZV_EDI_MSGtype06 *issuer = signer->issuerAndSerialNumber;
  ZV_EDI_MSGtype04 *country = ZV_EDI_MSG_04_new();
  if (country == nullptr) return -1;
  if (sk_ZV_EDI_MSGtype04_push(issuer->issuerCountryS->countryEntries, country) <= 0) {
    ZV_EDI_MSG_04_free(country);
    return -1;
  }
  ZV_EDI_MSGtype05 *org = ZV_EDI_MSG_05_new();
  if (org == nullptr) return -1;
  if (sk_ZV_EDI_MSGtype05_push(issuer->issuerOrgS->orgEntries, org) <= 0) {
    ZV_EDI_MSG_05_free(org);
    return -1;
  }
  if (!named(&alg->algorithmIdentifier, "SHA1") || ASN1_INTEGER_set(signer->signerVersion, 0) != 1 ||
      !named(&country->country, "countryName") ||
      !named(&org->organizationName, "organizationName") ||
      !named(&signer->signedDigestAlgorithm, "SHA1") ||
      !named(&signer->digestEncryptionAlgorithm, "rsaEncryption"))
    return -1;

  // Missing or unreadable issuer texts come back empty, so the envelope is still built with empty
  // country and organization values.
  std::string c_text = issuer_text(
      cert, NID_countryName,
      "ERROR: cannot malloc space for issuerCountry - skipping field in ASN1 message\n",
      "ERROR: cannot parse issuerCountry field - skipping field in ASN1 message\n");
  std::string o_text = issuer_text(
      cert, NID_organizationName,
      "ERROR: cannot malloc space for issuerOrganization - skipping field in ASN1 message\n",
      "ERROR: cannot parse issuerOrganization field - skipping field in ASN1 message\n");
  if (!set_text(country->countryValue, c_text) || !set_text(org->organizationValue, o_text))
    return -1;
  // Without a local certificate, the serial number stays as ZV_EDI_MSG_07_new made it.
  if (cert != nullptr) {
    // X509_get0_serialNumber returns the certificate's own integer, while the message frees its
    // field. A copy therefore replaces the field, and the old value is freed first.
    ASN1_INTEGER *serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    if (serial == nullptr) return -1;
    ASN1_INTEGER_free(issuer->serialNumber);
    issuer->serialNumber = serial;
  }

  if (debug_level & 64) {
    zv_log(1, "%s: Using RSA Private Key\n", builder);
    zv_log(64, "== Own RSA Private Key ====================\n");
    if (pRsa) dump_RSA(pRsa, 6);
    zv_log(64, "== END of Own RSA Private Key =============\n");
  }

  // A signed envelope without its signature would be rejected by every partner, so a
  // signature that cannot be made refuses the document instead.
  int len = text_len(ibufp);
  // EVP_PKEY_get_size is the largest signature the key can make, so the buffer fits any signature.
  // With no key the vector is empty, and the next check refuses it.
  std::vector<char> sig(pRsa ? static_cast<size_t>(EVP_PKEY_get_size(pRsa)) : 0);
  unsigned long sig_len = 0;
  if (pRsa == nullptr || sig.empty() ||
      hex_RSAsign(pRsa, reinterpret_cast<unsigned char *>(const_cast<char *>(ibufp)),
                  static_cast<unsigned long>(len), &sig_len, sig.data()) == nullptr) {
    zv_log(-1, "ERROR: cannot load ASN1 encryptedDigest field - cannot sign, skipping message\n");
    return -1;
  }
  // The hex form takes two characters per signature byte plus a NUL. For example, a 256-byte
  // signature needs 513 bytes of digest.
  if (2 * sig_len + 1 > sizeof tctlp->digest) {
    zv_log(-1, "ERROR: signature of %lu bytes is too long for the digest field - skipping message\n",
           sig_len);
    return -1;
  }
  if (ASN1_STRING_set(signer->encryptedDigest, sig.data(), static_cast<int>(sig_len)) != 1)
    return -1;

  LentString content(&s->innerContent->ediContent, ibufp, len, V_ASN1_OCTET_STRING);
  int n = encode_envelope(i2d_ZV_EDI_MSG_signed, m.get(), obufp, obuf_size,
                          "signed EDI envelope",
                          "AE2ENR:i2d_ZV_EDI_MSG_signed() returned a %d\n");
  if (n < 0) return -1;
  // hexify_string returns the length of the hex text, kept as digest_length. A sig_len of 256
  // gives 512.
  tctlp->digest_length = static_cast<int>(
      hexify_string(reinterpret_cast<const unsigned char *>(sig.data()), sig_len, tctlp->digest));
  return n;
}

// Entry for the signed EDI envelope that keeps its own name in the debug lines.
int AsciiEDI_2_EDIwNR(Trans_ctl_rec *tctlp, const char *ibufp, char *obufp, int obuf_size,
                      EVP_PKEY *pRsa) {
  return zv_client::signed_edi_envelope("AsciiEDI_2_EDIwNR", tctlp, ibufp, obufp, obuf_size,
                                        pRsa);
}

namespace {

// The receipt with its ISA segment and stamp lent from the request (characters 0-104
// and 106-120) and the enhancement that `fill` selects from the text at 124 on. The
// request is left as it is, so that a refused one is kept as it came.
template <typename Fill>
int receipt_with(const char *ibufp, char *obufp, int obuf_size, const char *what,
                 const char *done, Fill fill) {
  if (ibufp == nullptr) {
    zv_client::soft_assert("zv_message", __LINE__);
    return -1;
  }
  // Only the length up to the digest part is checked. The hex text from there on may be empty.
  if (!receipt_long_enough(ibufp, ZV_RR_DIGEST_OFFSET)) return -1;
  Receipt r(ZV_RECEIPT_MSG_04_new());
  if (!r || !named(&r->zvReceiptMessage, "ZV_R_1")) return -1;
  ZV_RECEIPT_MSGtype03 *c = r->receiptContent;
  // fill runs before the lent strings are attached. A false result returns -1, and Receipt frees
  // whatever fill already hung on the enhancements.
  if (!fill(c->Enhancements, ibufp + ZV_RR_DIGEST_OFFSET)) return -1;
  LentString isa(&c->isaSegment, ibufp, ZV_RR_ISA_LENGTH, V_ASN1_OCTET_STRING);
  LentString stamp(&c->dateTimeStamp, ibufp + ZV_RR_STAMP_OFFSET, ZV_RR_STAMP_LENGTH,
                   V_ASN1_PRINTABLESTRING);
  return encode_envelope(i2d_ZV_RECEIPT_MSG_basic, r.get(), obufp, obuf_size, what, done);
}

}  // namespace

int AsciiEDI_2_Receipt_MI(const char *ibufp, char *obufp, int obuf_size) {
  return receipt_with(
      ibufp, obufp, obuf_size, "integrity receipt envelope",
      "AE2RMI:i2d_ZV_RECEIPT_MSG_basic() returned a %d\n",
      [](ZV_RECEIPT_ENHANCEMENTS *e, const char *hex) {
        ZV_RECEIPT_MSGtype01 *d = ZV_RECEIPT_MSG_01_new();
        if (d == nullptr) return false;
        // d is put into the enhancement before its fields are set, so freeing the receipt also
        // frees d when a setter below fails.
        e->tag = ZV_ENHANCEMENT_DIGEST;
        e->d.WithDigest = d;
        return named(&d->receiptDigestAlgorithm, "SHA1") &&
               ASN1_STRING_set(d->receiptMessageDigest, hex, text_len(hex)) == 1;
      });
}

int AsciiEDI_2_Receipt_NR(const char *ibufp, char *obufp, int obuf_size) {
  return receipt_with(
      ibufp, obufp, obuf_size, "signed receipt envelope",
      "AE2RNR:i2d_ZV_RECEIPT_MSG_basic() returned a %d\n",
      [](ZV_RECEIPT_ENHANCEMENTS *e, const char *hex) {
        ZV_RECEIPT_MSGtype02 *d = ZV_RECEIPT_MSG_02_new();
        if (d == nullptr) return false;
        e->tag = ZV_ENHANCEMENT_SIGNATURE;
        e->d.WithDigSig = d;
        unsigned long hex_len = strlen(hex);
        // Two hex characters make one byte. Rounding up and one spare byte cover an odd count: for
        // example, 5 hex characters give a buffer of 4 bytes.
        std::vector<unsigned char> sig((hex_len + 1) / 2 + 1);
        // The count dehexify_string returns, not the buffer size, is the signature's length in the
        // receipt.
        unsigned long n = dehexify_string(hex, hex_len, sig.data());
        return named(&d->receiptSignitureAlgorithm, "rsaEncryption") &&
               ASN1_STRING_set(d->receiptDigitalSigniture, sig.data(), static_cast<int>(n)) == 1;
      });
}

int Generate_ZV_Status(int flag, const char *ibufp, char *obufp, int obuf_size) {
  const char *bits;
  int len;
  // Flags from ZV_STATUS_TEST to ZV_STATUS_RESTART pick a fixed pattern of
  // ZV_STATUS_PATTERN_LENGTH bytes from zv_status_code. Any other flag takes the caller's text as
  // the bits, so ibufp is needed only then.
  if (flag >= ZV_STATUS_TEST && flag <= ZV_STATUS_RESTART) {
    bits = zv_status_code[flag];
    len = ZV_STATUS_PATTERN_LENGTH;
  } else {
    if (ibufp == nullptr) {
      zv_client::soft_assert("zv_message", __LINE__);
      return -1;
    }
    bits = ibufp;
    len = text_len(ibufp);
  }
  Status m(ZV_STATUS_MSG_new());
  if (!m || !named(&m->zvStatusMessage, "ZV_S_1")) return -1;
  // The bits are lent as a BIT STRING of len bytes and stay in scope through the encode.
  LentString status(&m->zvStatus, bits, len, V_ASN1_BIT_STRING);
  return encode_envelope(i2d_ZV_STATUS_MSG, m.get(), obufp, obuf_size, "status envelope",
                         "GZVS:i2d_ZV_STATUS_MSG() returned a %d\n");
}
