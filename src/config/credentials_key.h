// The 32-byte credentials key. The environment variable
// VELKARIS_CREDENTIALS_KEY (64 hex digits) wins; otherwise the key file
// $XDG_CONFIG_HOME/velkaris-rhel-airgap/credentials.key (default
// ~/.config/...), 64 hex digits and a line end, made from the random source
// (file 0600, folder 0700) the first time a key is needed. The key's bytes
// never appear in an error text.
#pragma once

#include <string>

#include "common/error.h"

namespace vlkr::config {

inline constexpr const char* kKeyEnv = "VELKARIS_CREDENTIALS_KEY";
inline constexpr size_t kKeySize = 32;

// Where the key file lives for this process ("" when no home folder is known).
std::string credentialsKeyPath();
// The key bytes; fails on a malformed setting or an unreadable key file.
Result<std::string> credentialsKey();

}  // namespace vlkr::config
