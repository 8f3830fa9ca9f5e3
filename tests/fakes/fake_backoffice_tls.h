// The fake backoffice's TLS side, written once per system: OpenSSL on macOS
// and Linux (fake_backoffice_tls_openssl.cpp); none in the Windows build
// (fake_backoffice_tls_windows.cpp), which has no OpenSSL (the program uses
// Schannel there), so the fake serves plain HTTP only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zd::fakes {

// One TLS connection on an accepted socket; the destructor ends it (close
// notify) and frees it, the socket stays open.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // As recv() and send(): bytes moved, 0 at the end, below 0 on failure.
  virtual long read(char* buf, std::size_t len) = 0;
  virtual long write(const char* data, std::size_t len) = 0;
};

// A server side with a fresh self-signed certificate for 127.0.0.1 and localhost.
class TlsServer {
 public:
  virtual ~TlsServer() = default;
  // The certificate (PEM).
  virtual const std::string& certPem() const = 0;
  // The handshake on an accepted socket; null when it failed.
  virtual std::unique_ptr<TlsSession> accept(int fd) = 0;
};

// Whether this build's fake can serve TLS at all.
bool tlsServerAvailable();
// Throws std::runtime_error when the set-up fails or the build has no TLS.
std::unique_ptr<TlsServer> makeTlsServer();

}  // namespace zd::fakes
