// X509CertRequest: a node's RSA key pair and its signed PKCS#10 certificate request.
#pragma once

#include <memory>

#include "qxmox/CharArray.h"
#include "qxmox/String.h"
#include "qxseccore/Key.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct X509_req_st X509_REQ;

namespace QxSecCm {

// X509CertRequest generates an RSA key pair (1024 bits, public exponent 3, checked with
// OpenSSL's key check; at most 10 keys are generated) when it is constructed, and builds from it
// PKCS#10 requests (version 0, no attributes, signed with SHA-1) whose subject is, in this order:
//   CN = commonName, L = localityName, O = "Marrow-Tessing", OU = "Quillax"
// (values as UTF-8; plain ASCII values are encoded exactly as OpenSSL encodes ASCII text).
// Key generation is the slow step and happens once; each GetRequest or GetEncoded call builds
// and signs a fresh request with the same key and subject. Not copyable; one thread at a time.
//
// Failures are traced (client side) and thrown as QxMoxMsg::RuntimeException_t with a catalog
// message, "(%1)" being OpenSSL's error text:
//   71 "Could not generate a useable RSA key pair."      the check refused 10 keys in a row
//   72 "Error during generation of RSA key pair (%1)."   generation or the check itself failed
//   73 "Could not generate certificate request."         request or name object, or signing
//   74 "Could not find NID for '%1'."   75 "Could not create Name entry from NID."
//   76 "Could not add Name entry."      77 "Could not add subject to request."
//   3  "Could not create memory buffer."
//   78 "Could not write request to memory buffer."   79 "Could not write data."
class X509CertRequest {
 public:
  // X509CertRequest(commonName, localityName) checks the names, runs the crypto set-up
  // (Initializer::GlobalInit) and generates the key pair; throws 71 or 72, leaving no object.
  // A name a certificate cannot hold is refused first, with QxMoxMsg::IllegalArgumentError_t
  // and a sentence that names it and says why: empty, longer than 64 (CN) or 128 (L)
  // characters, holding a control character (below U+0020, or U+007F) or an unpaired UTF-16
  // surrogate (no UTF-8 form). Traced as the block "X509CertRequest::Constructor()" (client
  // procedure tracer).
  X509CertRequest(const QxMoxStr::String_t& commonName, const QxMoxStr::String_t& localityName);
  // ~X509CertRequest frees the key pair. Traced as "X509CertRequest::Destructor()".
  virtual ~X509CertRequest();
  X509CertRequest(const X509CertRequest&) = delete;
  X509CertRequest& operator=(const X509CertRequest&) = delete;

  // GetKeyPair returns the key pair; it stays owned by this object (do not free it).
  EVP_PKEY* GetKeyPair() const;
  // GetRequest builds and signs a new request; the caller owns it and frees it (X509_REQ_free).
  X509_REQ* GetRequest() const;
  // GetEncoded builds a new request and stores it in out as PEM text ("-----BEGIN CERTIFICATE
  // REQUEST-----"), without a terminating NUL; out is resized to the PEM length. Returns that
  // length. Traced as "X509CertRequest::GetEncoded()".
  int GetEncoded(QxMoxArray::CharArray_t& out) const;
  // GetPrivateKey returns the private key as a key of type 1 built from its unencrypted PEM text
  // ("-----BEGIN RSA PRIVATE KEY-----"). Traced as "X509CertRequest::GetPrivateKey()".
  QxSecCore::Key GetPrivateKey() const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept;
  };

  void CreateKeyPair();
  // BuildRequest is GetRequest with ownership kept in a smart pointer until handed out.
  struct ReqFree {
    void operator()(X509_REQ* req) const noexcept;
  };
  std::unique_ptr<X509_REQ, ReqFree> BuildRequest() const;

  QxMoxStr::String_t m_commonName;
  QxMoxStr::String_t m_localityName;
  std::unique_ptr<EVP_PKEY, KeyFree> m_keyPair;
};

}  // namespace QxSecCm
