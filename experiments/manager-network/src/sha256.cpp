#include "sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "digest.h"

namespace corvane_manager_network_lab {

std::string sha256(std::string_view bytes) {
  return corvane_manager_ha_lab::durable::digest(bytes);
}

std::string hex(std::span<const std::uint8_t, 32> bytes) {
  return corvane_manager_ha_lab::durable::lower_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Sha256Bytes hmac_sha256(std::span<const std::uint8_t> key, std::string_view bytes) {
  Sha256Bytes code{};
  unsigned int length = 0;
  // A one-shot HMAC fails only when OpenSSL cannot allocate its context; a
  // replica that cannot authenticate cannot take part, as with the digest.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), code.data(),
           &length) == nullptr ||
      length != code.size()) {
    std::abort();
  }
  return code;
}

}  // namespace corvane_manager_network_lab
