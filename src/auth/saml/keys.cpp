/*
 * Turns a certificate and a private key in PEM form into one shared, read-only KeyPair.
 * LoadKeyPair only reads the files; KeyPairFromPEM parses both texts, checks that they belong
 * together and writes them out again as normalised PEM. Every failure returns an error and no
 * pair, so a caller never sees a half-filled one.
 */
#include "auth/saml/keys.hpp"

#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tessivar::auth::saml {
namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error("open " + path + ": no such file or not readable")};
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return {{}, Error("read " + path + ": failed")};
  return {s.str(), {}};
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, BIOFree> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, BIOFree> out(BIO_new(BIO_s_mem()));
  // No cipher is given, so the resulting text holds the private key unencrypted; keep it out of
  // logs and messages.
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// The queue belongs to the calling thread, so call this right after the failure, on the same
// thread. Several entries are joined with "; ", oldest first.
std::string OpenSSLErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

Result<std::shared_ptr<const KeyPair>> KeyPairFromPEM(const std::string& cert_pem, const std::string& key_pem) {
  auto pair = std::make_shared<KeyPair>();
  std::unique_ptr<BIO, BIOFree> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  // Reads the first certificate in the text; further ones, such as a chain after it, are ignored.
  pair->certificate.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!pair->certificate) return {{}, Error("tls: failed to find any PEM data in certificate input: " + OpenSSLErrors())};
  std::unique_ptr<BIO, BIOFree> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  // No password callback: an encrypted key is refused instead of prompting on the terminal.
  pair->private_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!pair->private_key) return {{}, Error("tls: failed to find any PEM data in key input: " + OpenSSLErrors())};
  // Tokens are signed RS256, which needs an RSA key, so another key type is refused at loading
  // instead of failing at the first signature.
  if (EVP_PKEY_base_id(pair->private_key.get()) != EVP_PKEY_RSA) {
    return {{}, Error("saml: the signing key must be an RSA private key")};
  }
  if (X509_check_private_key(pair->certificate.get(), pair->private_key.get()) != 1) {
    // The mismatch is reported in fixed words, so OpenSSL's own entries are dropped here rather
    // than left for the next OpenSSLErrors call.
    ERR_clear_error();
    return {{}, Error("tls: private key does not match public key")};
  }
  // Normalised PEM: only the first certificate and the key, as the SAML library expects them.
  pair->certificate_pem = pemOf(pair->certificate.get());
  pair->private_key_pem = pemOf(pair->private_key.get());
  return {std::move(pair), {}};
}

// The certificate is read first, so when both files are unreadable the error names the
// certificate.
Result<std::shared_ptr<const KeyPair>> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = readFile(cert_file);
  if (cert.err) return {{}, cert.err};
  auto key = readFile(key_file);
  if (key.err) return {{}, key.err};
  return KeyPairFromPEM(cert.value, key.value);
}

}  // namespace tessivar::auth::saml
