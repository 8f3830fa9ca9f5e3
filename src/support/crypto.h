// The few cryptographic pieces the bridge needs, from the system's own library:
// OpenSSL on macOS and Linux (crypto_openssl.cpp), BCrypt on Windows
// (crypto_windows.cpp). Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zd {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view data);
// Fills out with n bytes from the system's secure random source; false when it fails.
bool randomBytes(void* out, std::size_t n);

}  // namespace zd
