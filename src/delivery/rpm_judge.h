// What the host's rpm says about a patch RPM, read from its answers (all
// run with LC_ALL=C): whose signature it carries against the host's
// keyring, and where it stands against what is installed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "delivery/rpm_version.h"

namespace vlkr::delivery {

enum class Signature { Trusted, KeyMissing, Unsigned, Bad };

struct SignatureVerdict {
  Signature kind = Signature::Unsigned;
  std::string keyId;  // the signing key's ID as rpm shows it, lower case
};

// From `rpm -Kv FILE`: any BAD line makes it bad; else a signature that
// rpm checked (OK) makes it trusted, one whose key the keyring lacks
// (NOKEY, NOTTRUSTED) key-missing; no signature line at all is unsigned.
// A failed run without such lines is bad.
SignatureVerdict judgeSignature(std::string_view checksigOutput, bool exitedZero);

// The keyring's keys from `rpm -q gpg-pubkey --qf '%{VERSION}\t%{SUMMARY}\n'`:
// short key ID (8 hex digits) to the key's name.
std::map<std::string, std::string> parseKeyring(std::string_view output);
// The name of the key with id (matched on its last 8 hex digits), or "".
std::string keyName(const std::map<std::string, std::string>& keyring, const std::string& id);

// The query format for a package's identity, and one line of its answer.
inline constexpr const char* kIdentityFormat =
    "%{NAME}\\t%{EPOCHNUM}\\t%{VERSION}\\t%{RELEASE}\\t%{ARCH}\\n";
struct PackageId {
  std::string name;
  Evr evr;
  std::string arch;
};
Result<PackageId> parseIdentity(std::string_view line);
// Every line of `rpm -qa --qf <kIdentityFormat>`; lines that do not parse are passed over.
std::vector<PackageId> parseInstalled(std::string_view output);

enum class Standing { Update, Installed, Older, NotInstalled };
struct StandingVerdict {
  Standing kind = Standing::NotInstalled;
  std::string installed;  // the newest installed "version-release" of that name
};
// Against the installed packages of the same name and architecture (noarch
// matching any): newer than all of them, equal to one, or older than the newest.
StandingVerdict standingOf(const PackageId& package, const std::vector<PackageId>& installed);

}  // namespace vlkr::delivery
