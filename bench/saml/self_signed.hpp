#pragma once
// Keys for the SAML benchmarks' identity provider and portal: made fresh at each run, never kept.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace tessivar::bench {

inline std::string ToPEM(const std::function<void(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return pem;
}

// A fresh RSA key pair with a self-signed certificate: {certificate, private key}, in PEM.
inline std::pair<std::string, std::string> SelfSignedKeyPair(const char* cn) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto pair = std::make_pair(ToPEM([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                             ToPEM([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }));
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// A PEM certificate's base64 body on one line, as metadata's X509Certificate holds it.
inline std::string CertificateBody(const std::string& pem) {
  std::string out;
  for (std::size_t i = pem.find('\n') + 1; i < pem.find("-----END"); ++i) {
    if (pem[i] != '\n') out += pem[i];
  }
  return out;
}

}  // namespace tessivar::bench
