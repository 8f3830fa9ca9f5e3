// The crypto unit on Windows' BCrypt (CNG): no OpenSSL to ship.
#include <windows.h>
#include <bcrypt.h>

#include <limits>
#include <stdexcept>

#include "support/crypto.h"

namespace zd {

namespace {

// BCRYPT_SHA256_ALG_HANDLE and friends need Windows 10; opening the provider
// works on every version and is done once.
BCRYPT_ALG_HANDLE provider(bool hmac) {
  static BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  static BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      h = nullptr;
    return h;
  }();
  return hmac ? keyed : plain;
}

Sha256Digest digest(bool hmac, std::string_view key, std::string_view data) {
  Sha256Digest out{};
  BCRYPT_ALG_HANDLE alg = provider(hmac);
  BCRYPT_HASH_HANDLE h = nullptr;
  if (alg == nullptr || key.size() > std::numeric_limits<ULONG>::max() ||
      data.size() > std::numeric_limits<ULONG>::max())
    throw std::runtime_error("SHA-256 is not available");
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, hmac ? k : nullptr,
                                       hmac ? static_cast<ULONG>(key.size()) : 0, 0)))
    throw std::runtime_error("SHA-256 is not available");
  NTSTATUS st = BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                               static_cast<ULONG>(data.size()), 0);
  if (BCRYPT_SUCCESS(st)) st = BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(h);
  if (!BCRYPT_SUCCESS(st)) throw std::runtime_error("SHA-256 failed");
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view data) { return digest(false, {}, data); }

Sha256Digest hmacSha256(std::string_view key, std::string_view data) { return digest(true, key, data); }

bool randomBytes(void* out, std::size_t n) {
  if (n == 0) return true;  // BCryptGenRandom refuses an empty buffer
  if (n > std::numeric_limits<ULONG>::max()) return false;
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace zd
