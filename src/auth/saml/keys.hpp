#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/error.hpp"

namespace tessivar::auth::saml {

struct EVPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

// The service provider's key pair: an RSA private key and the certificate that carries its public
// half. The PEM texts are kept for the SAML library, the parsed forms for signing tokens.
struct KeyPair {
  std::string certificate_pem;  // the first certificate of the certificate file
  std::string private_key_pem;
  std::unique_ptr<EVP_PKEY, EVPKeyFree> private_key;
  std::unique_ptr<X509, X509Free> certificate;
};

// Reads both PEM files. Refuses a key that is not RSA and a certificate whose public key is not
// the private key's own.
Result<std::shared_ptr<const KeyPair>> LoadKeyPair(const std::string& cert_file, const std::string& key_file);
// The same from PEM texts (tests and benchmarks).
Result<std::shared_ptr<const KeyPair>> KeyPairFromPEM(const std::string& cert_pem, const std::string& key_pem);

// OpenSSL's error queue as text, emptied on the way.
std::string OpenSSLErrors();

}  // namespace tessivar::auth::saml
