// Sealing of the credentials file: AES-GCM with a fresh 12-byte nonce from
// the system's random source and a 16-byte tag, no associated data.
// Sealed layout: nonce || ciphertext || tag (plaintext length + 28 bytes).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vlkr::config {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Seals plaintext under key (16, 24 or 32 bytes; any other length is refused).
Result<std::string> encrypt(std::string_view plaintext, std::string_view key);
// Opens what encrypt sealed. Fails with "ciphertext too short" below 12 bytes
// and with the authentication error for a short, altered or foreign input;
// no plaintext is returned then.
Result<std::string> decrypt(std::string_view ciphertext, std::string_view key);

}  // namespace vlkr::config
