// Step three: each RPM of the unpacked patches judged by the host's rpm
// (signature against its keyring, standing against what is installed),
// and the dnf command that installs the updates signed by a trusted key.
// Nothing is installed.
#pragma once

#include <string>

#include "delivery/account.h"

namespace vlkr::delivery {

// The patches unpacked in the folder open as dir, whose absolute path is
// root; with withCommand, the install command for the updates.
void reviewPatches(int dir, const std::string& root, bool withCommand, Account* account);

// A path as one shell word: as it is when it holds only characters no shell
// treats specially, else in single quotes.
std::string shellWord(const std::string& path);

}  // namespace vlkr::delivery
