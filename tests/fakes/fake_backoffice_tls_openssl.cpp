// The fake backoffice's TLS with OpenSSL: a self-signed certificate made at
// start, one SSL object per accepted connection.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <stdexcept>

#include "fakes/fake_backoffice_tls.h"

namespace zd::fakes {

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, with its key.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

SelfSigned makeSelfSigned() {
  SelfSigned s;
  s.key = EVP_EC_gen("P-256");
  if (!s.key) throw std::runtime_error("fake backoffice: key generation failed");
  s.cert = X509_new();
  X509_set_version(s.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(s.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(s.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(s.cert), 24 * 3600);
  X509_set_pubkey(s.cert, s.key);
  X509_NAME* name = X509_get_subject_name(s.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(s.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, s.cert, s.cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                            "IP:127.0.0.1,DNS:localhost");
  if (ext) {
    X509_add_ext(s.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(s.cert, s.key, EVP_sha256()) == 0)
    throw std::runtime_error("fake backoffice: signing failed");
  return s;
}

class OpenSslSession : public TlsSession {
 public:
  explicit OpenSslSession(SSL* ssl) : ssl_(ssl) {}
  ~OpenSslSession() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  long read(char* buf, std::size_t len) override { return SSL_read(ssl_, buf, static_cast<int>(len)); }
  long write(const char* data, std::size_t len) override { return SSL_write(ssl_, data, static_cast<int>(len)); }

 private:
  SSL* ssl_;
};

class OpenSslServer : public TlsServer {
 public:
  OpenSslServer() {
    // SSL_write sends with plain write(): a client that stops reading
    // mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    SelfSigned s = makeSelfSigned();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, s.cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, s.key) != 1) {
      X509_free(s.cert);
      EVP_PKEY_free(s.key);
      if (ctx_) SSL_CTX_free(ctx_);
      throw std::runtime_error("fake backoffice: TLS setup failed");
    }
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, s.cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(mem, &data);
    certPem_.assign(data, static_cast<size_t>(len));
    BIO_free(mem);
    X509_free(s.cert);
    EVP_PKEY_free(s.key);
  }
  ~OpenSslServer() override { SSL_CTX_free(ctx_); }

  const std::string& certPem() const override { return certPem_; }

  std::unique_ptr<TlsSession> accept(int fd) override {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<OpenSslSession>(ssl);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string certPem_;
};

}  // namespace

bool tlsServerAvailable() { return true; }

std::unique_ptr<TlsServer> makeTlsServer() { return std::make_unique<OpenSslServer>(); }

}  // namespace zd::fakes
