// The Windows build of the fake backoffice has no TLS: no OpenSSL there.
#include <stdexcept>

#include "fakes/fake_backoffice_tls.h"

namespace zd::fakes {

bool tlsServerAvailable() { return false; }

std::unique_ptr<TlsServer> makeTlsServer() {
  throw std::runtime_error("fake backoffice: no TLS in this build (no OpenSSL)");
}

}  // namespace zd::fakes
