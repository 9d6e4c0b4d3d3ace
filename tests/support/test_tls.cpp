/*
 * Locates the committed TLS fixtures under KELVO_TEST_DATA_DIR and uses OpenSSL to mint more
 * server certificates from them. issueCertificate loads the test CA certificate and key and the
 * server key. It builds an X.509 v3 certificate for one host that carries the server key's public
 * half, adds extensions with the CA as issuer, signs it with SHA-256 and writes it as PEM. Every
 * OpenSSL object and FILE is owned by a unique_ptr with its matching free function, and each
 * failure is thrown as std::runtime_error.
 */
#include "tests/support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kelvo::test {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

File openFile(const std::string& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) {
    throw std::runtime_error("cannot open " + path);
  }
  return f;
}

Cert readCert(const std::string& path) {
  // The temporary File lives until the end of the full expression, so the stream is closed as soon
  // as parsing ends.
  Cert cert(PEM_read_X509(openFile(path, "r").get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    throw std::runtime_error("cannot read a certificate from " + path);
  }
  return cert;
}

Key readKey(const std::string& path) {
  Key key(PEM_read_PrivateKey(openFile(path, "r").get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    throw std::runtime_error("cannot read a key from " + path);
  }
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Naming issuer and subject in the context lets extensions that refer to either certificate be
  // built, without a config database.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // X509_add_ext stores its own copy, so the built extension is freed on the success path and on
  // the failure path alike.
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    X509_EXTENSION_free(ext);
    throw std::runtime_error("cannot add a certificate extension");
  }
  X509_EXTENSION_free(ext);
}

} // namespace

std::string testCaFile() {
  return std::string(KELVO_TEST_DATA_DIR) + "/test-ca.pem";
}

std::string serverCertFile() {
  return std::string(KELVO_TEST_DATA_DIR) + "/server-cert.pem";
}

std::string serverKeyFile() {
  return std::string(KELVO_TEST_DATA_DIR) + "/server-key.pem";
}

std::string issueCertificate(const std::string& dir, const std::string& host) {
  const Cert ca = readCert(testCaFile());
  const Key caKey = readKey(std::string(KELVO_TEST_DATA_DIR) + "/test-ca-key.pem");
  const Key key = readKey(serverKeyFile());

  Cert cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which is required for the extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 2);
  // Validity starts one day back, so a clock slightly behind still accepts the certificate, and
  // lasts 365 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), key.get());
  addExtension(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // The host goes into both the subject CN and a DNS subjectAltName, which is what host-name
  // checks match against.
  addExtension(cert.get(), ca.get(), NID_subject_alt_name, "DNS:" + host);
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a certificate for " + host);
  }
  // The file is named after the host, and mode "w" overwrites an earlier one in the same dir.
  const std::string path = dir + "/" + host + "-cert.pem";
  if (PEM_write_X509(openFile(path, "w").get(), cert.get()) != 1) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

} // namespace kelvo::test
