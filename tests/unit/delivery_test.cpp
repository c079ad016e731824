// The import's pure rules: entry names and package layouts, repo files,
// RPM version order, and the reading of rpm's answers.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "common/fd.h"
#include "delivery/dnf_host.h"
#include "delivery/entry_rules.h"
#include "delivery/patch_review.h"
#include "delivery/rpm_judge.h"
#include "delivery/rpm_version.h"
#include "delivery/sidecar.h"
#include "test_support.h"

using namespace vlkr;
using namespace vlkr::delivery;

namespace {

// A case with refusal "" expects success, because an accepted name gives an Error with empty text
// and the loop compares the two directly. name is a plain C string, so a name with a NUL inside
// cannot be a row and is checked after the loop.
struct NameCase {
  const char* name;
  EntryKind kind;
  const char* refusal;  // "" when the name is fine
};

TEST(EntryName, RelativeNamesWithinTheCapsOnly) {
  // 64 times "d/" is a folder name exactly at the depth cap. Adding "f" makes a 65th component, so
  // a file's own name counts towards its depth.
  const std::string deep64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "d/";
    return s;
  }();
  const std::string deep65 = deep64 + "f";
  // One byte over 65535, the most that ZIP's 16-bit name length can express. The refusal quotes
  // only the first 64 bytes, so the message stays short.
  const std::string longName(65536, 'a');
  // The explicit length 9 keeps what follows the NUL: seven bytes of "PCH-1/a", the NUL and "b".
  // Without it the string would end at "PCH-1/a" and pass as a valid name.
  const std::string nul("PCH-1/a\0b", 9);
  // Some rows fix which check speaks first: ".." as a folder fails for its missing slash, while
  // "../" gets past that and fails for the dots. Backslashes, spaces, non-ASCII letters and even
  // an escape byte are accepted here.
  const NameCase cases[] = {
      {"PCH-1/0/a.rpm", EntryKind::File, ""},
      {"PCH-1/", EntryKind::Folder, ""},
      {"a b/ü~\\x", EntryKind::File, ""},
      {"", EntryKind::File, "an entry without a name"},
      {"/etc/passwd", EntryKind::File, "/etc/passwd: absolute name"},
      {"PCH-1/../../etc/x", EntryKind::File, "PCH-1/../../etc/x: \"..\" in the name"},
      {"..", EntryKind::Folder, "..: folder name without a final /"},
      {"../", EntryKind::Folder, "../: \"..\" in the name"},
      {"PCH-1/./a", EntryKind::File, "PCH-1/./a: \".\" in the name"},
      {"PCH-1//a", EntryKind::File, "PCH-1//a: empty name component"},
      {"PCH-1/a/", EntryKind::File, "PCH-1/a/: file name ending in /"},
      {"PCH-1/a", EntryKind::Folder, "PCH-1/a: folder name without a final /"},
      {"PCH-1/l", EntryKind::Link, "PCH-1/l: a link"},
      {"PCH-1/fifo", EntryKind::Special, "PCH-1/fifo: a special file"},
      {"PCH-1/\x1b[2J", EntryKind::File, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = checkEntryName(c.name, c.kind);
    EXPECT_EQ(e.text(), c.refusal);
  }
  EXPECT_OK(checkEntryName(deep64, EntryKind::Folder));
  EXPECT_EQ(checkEntryName(deep65, EntryKind::File).text(), deep65 + ": deeper than 64 folders");
  EXPECT_EQ(checkEntryName(longName, EntryKind::File).text(),
            std::string(64, 'a') + ": name longer than 65535 bytes");
  // The NUL comes back as the four characters \x00, so the message itself holds no raw NUL.
  EXPECT_EQ(checkEntryName(nul, EntryKind::File).text(), "PCH-1/a\\x00b: name holds a NUL byte");
}

TEST(EntryLayout, EachPackageHoldsWhatTheWriterPutsInIt) {
  const std::set<std::string> ids = {"e2e-appstream-vlkr-cache", "e2e-baseos-vlkr-cache"};
  // The cache rule depends on the repo ids, so it is built from them at run time, while the
  // air-gap and patch rules are fixed functions. LayoutRule holds either kind, which lets one
  // table cover all three.
  const LayoutRule cache = cacheLayout(ids);
  struct Case {
    const LayoutRule rule;
    const char* name;
    EntryKind kind;
    const char* refusal;
  };
  // A cache folder is a known id, a dash and 16 lowercase hex digits. The refused rows each break
  // one part: an unknown id, uppercase digits, 15 digits, or no digits at all. For patches only
  // the case-sensitive prefix "PCH-" counts, so "PCH-/" passes and "pch-1/a" does not.
  const Case cases[] = {
      {checkAirgapEntry, "airgap/vlkr-server-cache.repo", EntryKind::File, ""},
      {checkAirgapEntry, "airgap/satellite_repositories.json", EntryKind::File, ""},
      {checkAirgapEntry, "airgap/vlkr-repo-cache.zip", EntryKind::File, ""},
      {checkAirgapEntry, "airgap/", EntryKind::Folder,
       "airgap/: not one of the air-gap package's three files"},
      {checkAirgapEntry, "airgap/extra.sh", EntryKind::File,
       "airgap/extra.sh: not one of the air-gap package's three files"},
      {cache, "e2e-appstream-vlkr-cache-0123456789abcdef/", EntryKind::Folder, ""},
      {cache, "e2e-baseos-vlkr-cache-fedcba9876543210/repodata/repomd.xml", EntryKind::File, ""},
      {cache, "e2e-appstream-vlkr-cache.solv", EntryKind::File,
       "e2e-appstream-vlkr-cache.solv: outside any cache folder"},
      {cache, "other-vlkr-cache-0123456789abcdef/x", EntryKind::File,
       "other-vlkr-cache-0123456789abcdef/x: not in a cache folder of the repo file's "
       "repositories"},
      {cache, "e2e-baseos-vlkr-cache-0123456789ABCDEF/", EntryKind::Folder,
       "e2e-baseos-vlkr-cache-0123456789ABCDEF/: not in a cache folder of the repo file's "
       "repositories"},
      {cache, "e2e-baseos-vlkr-cache-0123456789abcde/", EntryKind::Folder,
       "e2e-baseos-vlkr-cache-0123456789abcde/: not in a cache folder of the repo file's "
       "repositories"},
      {cache, "e2e-baseos-vlkr-cache/", EntryKind::Folder,
       "e2e-baseos-vlkr-cache/: not in a cache folder of the repo file's repositories"},
      {checkPatchEntry, "PCH-2024-0001/0/a.rpm", EntryKind::File, ""},
      {checkPatchEntry, "PCH-/", EntryKind::Folder, ""},
      {checkPatchEntry, "pch-1/a", EntryKind::File, "pch-1/a: not in a PCH- folder"},
      {checkPatchEntry, "vlkr-patches.zip", EntryKind::File,
       "vlkr-patches.zip: outside any patch folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The layout rule is called on its own, without checkEntryName before it, so these refusals
    // come from the layout alone.
    EXPECT_EQ(c.rule(c.name, c.kind).text(), c.refusal);
  }
}

TEST(RepoFile, IdsOfTheStanzasJobOneWrites) {
  // "\\x1b" puts a backslash and the text x1b into the file, which is allowed. The refused table
  // holds the real escape byte, which is not.
  auto ok = repoFileIds(
      "[a-vlkr-cache]\nbaseurl=https://x/\nname=A \\x1b vlkr cache\n\n[b.c:d_e-vlkr-cache]\n"
      "enabled=0\n");
  ASSERT_OK(ok);
  EXPECT_EQ(ok.value, (std::vector<std::string>{"a-vlkr-cache", "b.c:d_e-vlkr-cache"}));
  // Line numbers start at 1, and a repeated id is reported where it appears the second time. A
  // carriage return counts as a control character, so a file with Windows line ends is refused.
  // "[-vlkr-cache]" fails because nothing stands before the suffix.
  const std::pair<const char*, const char*> refused[] = {
      {"", "the repo file names no repository"},
      {"# only a comment\n", "the repo file names no repository"},
      {"baseurl=x\n[a-vlkr-cache]\n", "repo file line 1: a setting before the first stanza"},
      {"[a-vlkr-cache]\nname=\x1b]0;owned\x07\n", "repo file line 2: a control character"},
      {"[a-vlkr-cache]\r\n", "repo file line 1: a control character"},
      {"[fedora]\n", "repo file line 1: repo id fedora is not one job 1 writes"},
      {"[a b-vlkr-cache]\n", "repo file line 1: repo id a b-vlkr-cache is not one job 1 writes"},
      {"[-vlkr-cache]\n", "repo file line 1: repo id -vlkr-cache is not one job 1 writes"},
      {"[a-vlkr-cache]\n[a-vlkr-cache]\n", "repo file line 2: repo id a-vlkr-cache appears twice"},
      {"[a-vlkr-cache\n", "repo file line 1: a stanza header without ]"},
      {"[a-vlkr-cache]\njust words\n", "repo file line 2: neither a stanza header nor a setting"},
      {"[a-vlkr-cache]\nname=\xff\n", "repo file line 2: not UTF-8"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(repoFileIds(text).err.text(), why);
  }
}

TEST(RpmVersion, OrdersAsRpmDoes) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Runs of digits compare as numbers, so 1.10 beats 1.9 and 1.05 equals 1.5. Separators only
  // split, so 1_0 equals 1.0, and letters sort below digits. A tilde sorts before the end of the
  // string, and a caret sorts after the end but before a further part: 1.0 < 1.0^git1 < 1.0.1.
  const Case cases[] = {
      {"1.0", "1.0", 0},           {"1.0", "1.1", -1},     {"1.10", "1.9", 1},
      {"1.05", "1.5", 0},          {"1.0", "1.0.1", -1},   {"1.0a", "1.0", 1},
      {"1.a", "1.1", -1},          {"2.0", "10", -1},      {"1.0~rc1", "1.0", -1},
      {"1.0~rc1", "1.0~rc2", -1},  {"1.0^git1", "1.0", 1}, {"1.0^git1", "1.0.1", -1},
      {"1.0~rc1^x", "1.0~rc1", 1}, {"1_0", "1.0", 0},      {"abc", "abd", -1},
      {"5.el9", "5.el9_2", -1},    {"", "1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = compareVersions(c.a, c.b);
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.want);
    const int back = compareVersions(c.b, c.a);
    // Swapping the arguments must flip the sign, so each row also checks the opposite order.
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.want);
  }
  // The epoch outranks the version: 1:1.0-1 is newer than 0:9.0-1. The release decides only when
  // epoch and version are equal. In the text form an epoch of 0 is left out.
  EXPECT_GT(compareEvr({1, "1.0", "1"}, {0, "9.0", "1"}), 0);
  EXPECT_LT(compareEvr({0, "1.0", "1"}, {0, "1.0", "2"}), 0);
  EXPECT_EQ(showEvr({2, "1.0", "3.el9"}), "2:1.0-3.el9");
  EXPECT_EQ(showEvr({0, "1.0", "3"}), "1.0-3");
}

TEST(RpmAnswers, SignatureVerdictsFromChecksig) {
  struct Case {
    const char* output;
    bool exitedZero;
    Signature kind;
    const char* keyId;
  };
  // Digests that are all OK without a signature line mean Unsigned, even when rpm exits with zero.
  // A BAD digest gives Bad with no key id, while a BAD signature still names its key. Key ids are
  // expected in lowercase whatever rpm printed, and a fingerprint is kept whole rather than cut to
  // its last eight digits.
  const Case cases[] = {
      {"/p/a.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1d1e034b: OK\n"
       "    Header SHA256 digest: OK\n    Payload SHA256 digest: OK\n"
       "    V4 RSA/SHA256 Signature, key ID 1d1e034b: OK\n    MD5 digest: OK\n",
       true, Signature::Trusted, "1d1e034b"},
      {"/p/a.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1D1E034B: NOKEY\n"
       "    Header SHA256 digest: OK\n",
       false, Signature::KeyMissing, "1d1e034b"},
      {"/p/a.rpm:\n    Header SHA256 digest: OK\n    Header SHA1 digest: OK\n"
       "    Payload SHA256 digest: OK\n    MD5 digest: OK\n",
       true, Signature::Unsigned, ""},
      {"/p/a.rpm:\n    Header SHA256 digest: OK\n    Payload SHA256 digest: BAD (Expected x != "
       "y)\n",
       false, Signature::Bad, ""},
      {"/p/a.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1d1e034b: BAD\n", false,
       Signature::Bad, "1d1e034b"},
      {"/p/a.rpm:\n    Header OpenPGP V4 RSA/SHA256 signature, key fingerprint "
       "AB12CD34EF56AB12CD34EF561D1E034B: OK\n",
       true, Signature::Trusted, "ab12cd34ef56ab12cd34ef561d1e034b"},
      {"error: /p/a.rpm: not an rpm package\n", false, Signature::Bad, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const SignatureVerdict v = judgeSignature(c.output, c.exitedZero);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.keyId, c.keyId);
  }
  // Each line is a key id, a tab and a description, from which the "gpg(...)" wrapper or the
  // trailing " public key" is removed. The line without a tab does not spoil the others.
  const auto keyring = parseKeyring(
      "1d1e034b\tgpg(Vlkr Test <test@vlkr.example>)\n35be143d\tOther <o@vlkr.example> public key\n"
      "broken\n");
  EXPECT_EQ(keyName(keyring, "35be143d"), "Other <o@vlkr.example>");
  EXPECT_EQ(keyName(keyring, "1d1e034b"), "Vlkr Test <test@vlkr.example>");
  // A fingerprint finds its key by its ending: the last eight digits here are 1d1e034b.
  EXPECT_EQ(keyName(keyring, "ab12cd34ef56ab12cd34ef561d1e034b"), "Vlkr Test <test@vlkr.example>");
  EXPECT_EQ(keyName(keyring, "00000000"), "");
}

TEST(RpmAnswers, StandingAgainstTheInstalledPackages) {
  // The fields are name, epoch, version, release and architecture, separated by tabs. The sixth
  // line does not have that form and is dropped, which leaves five packages.
  const std::vector<PackageId> installed = parseInstalled(
      "pkg\t0\t1.0\t1\tnoarch\nlib\t0\t2.0\t1\tx86_64\nlib\t0\t2.0\t1\ti686\n"
      "multi\t0\t1.0\t1\tx86_64\nmulti\t0\t3.0\t1\tx86_64\nnot a line\n");
  ASSERT_EQ(installed.size(), 5u);
  struct Case {
    const char* line;
    Standing kind;
    const char* shown;
  };
  // Name and architecture must both match, so lib for aarch64 is not installed although two other
  // builds are. With several versions installed the newest is shown and compared: multi 2.0 is
  // Older than 3.0. An exact match with any of them still counts as Installed, as multi 1.0 shows.
  // Epoch 1 makes 0.1 an update over 1.0.
  const Case cases[] = {
      {"pkg\t0\t1.1\t1\tnoarch", Standing::Update, "1.0-1"},
      {"pkg\t0\t1.0\t1\tnoarch", Standing::Installed, "1.0-1"},
      {"pkg\t0\t0.9\t1\tnoarch", Standing::Older, "1.0-1"},
      {"pkg\t1\t0.1\t1\tnoarch", Standing::Update, "1.0-1"},
      {"lib\t0\t2.1\t1\ti686", Standing::Update, "2.0-1"},
      {"lib\t0\t2.1\t1\taarch64", Standing::NotInstalled, ""},
      {"multi\t0\t2.0\t1\tx86_64", Standing::Older, "3.0-1"},
      {"multi\t0\t1.0\t1\tx86_64", Standing::Installed, "3.0-1"},
      {"other\t0\t1.0\t1\tnoarch", Standing::NotInstalled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto id = parseIdentity(c.line);
    ASSERT_OK(id);
    const StandingVerdict v = standingOf(id.value, installed);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.installed, c.shown);
  }
  // An epoch that is not a number refuses the line instead of being read as 0, and the tabs are
  // shown as \x09.
  EXPECT_EQ(parseIdentity("pkg\tnone\t1\t1\tnoarch").err.text(),
            "not a package identity: pkg\\x09none\\x091\\x091\\x09noarch");
}

TEST(DnfAnswers, VersionAndMetadataDate) {
  EXPECT_FALSE(namesDnf5("4.14.0\n  Installed: dnf-0:4.14.0-3.el9.noarch\n"));
  EXPECT_TRUE(namesDnf5("dnf5 version 5.2.6.2\ndnf5 plugin API version 2.0\n"));
  EXPECT_TRUE(namesDnf5("5.1.0\n"));
  // The newest timestamp wins over both the revision and the earlier timestamp: 1700003700 is
  // 23:15 UTC. The revision serves only when there is no timestamp, and one that is not a number
  // gives an empty date.
  EXPECT_EQ(metadataDate("<repomd><revision>1700000000</revision><data><timestamp>1700000100"
                         "</timestamp></data><data><timestamp>1700003700</timestamp></data>"
                         "</repomd>"),
            "2023-11-14 23:15 UTC");
  EXPECT_EQ(metadataDate("<repomd><revision>1700000000</revision></repomd>"),
            "2023-11-14 22:13 UTC");
  EXPECT_EQ(metadataDate("<repomd><revision>abc</revision></repomd>"), "");
}

// The sidecar line as sha256sum writes and reads it, for this package only.
TEST(Sidecar, OneChecksumLineForThePackage) {
  vlkr_test::ScratchDir dir("vlkr-sidecar");
  const std::string digest(64, 'a');
  FileDescriptor fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Both sha256sum forms are accepted, two spaces or a space and an asterisk, and the final
  // newline may be absent. One space alone, 63 digits, a digit outside hex, another file's name or
  // an empty file are refused.
  const std::pair<std::string, std::string> cases[] = {
      {digest + "  p.zip\n", ""},
      {digest + " *p.zip", ""},
      {std::string(64, 'A') + "  p.zip\n", ""},
      {digest + "  other.zip\n", "not a checksum line for p.zip"},
      {digest + " p.zip\n", "not a checksum line for p.zip"},
      {digest.substr(1) + "  p.zip\n", "not a checksum line for p.zip"},
      {std::string(63, 'a') + "g  p.zip\n", "not a checksum line for p.zip"},
      {"", "not a checksum line for p.zip"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    vlkr_test::writeFile(dir / "p.zip.sha256", text);
    auto got = readSidecar(fd.get(), "p.zip", dir.path());
    if (why.empty()) {
      ASSERT_OK(got);
      // The row with the uppercase digest must also give this lowercase value, so callers can
      // compare digests as plain strings.
      EXPECT_EQ(got.value, digest);
    } else {
      EXPECT_EQ(got.err.text(), dir / "p.zip.sha256" + ": " + why);
    }
  }
  // A missing sidecar can be told apart from a malformed one through isNotFound.
  EXPECT_TRUE(readSidecar(fd.get(), "q.zip", dir.path()).err.isNotFound());
  vlkr_test::writeFile(dir / "p.zip", "abc");
  FileDescriptor file(::open((dir / "p.zip").c_str(), O_RDONLY | O_CLOEXEC));
  auto sha = fileSha256(file.get(), "p.zip");
  ASSERT_OK(sha);
  // This is the well-known SHA-256 test value for the three bytes "abc".
  EXPECT_EQ(sha.value, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(InstallCommand, PathsAsShellWords) {
  EXPECT_EQ(shellWord("/srv/d/vlkr-patches-0123/PCH-1/0/a-1.0-1.noarch.rpm"),
            "/srv/d/vlkr-patches-0123/PCH-1/0/a-1.0-1.noarch.rpm");
  // Single quotes keep the space and the $ literal. An apostrophe cannot stand inside them, so the
  // quotes are closed, \' is added, and they are opened again.
  EXPECT_EQ(shellWord("/srv/my patches/a$b.rpm"), "'/srv/my patches/a$b.rpm'");
  EXPECT_EQ(shellWord("/srv/it's.rpm"), "'/srv/it'\\''s.rpm'");
}

}  // namespace
