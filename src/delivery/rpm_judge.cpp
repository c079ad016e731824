/*
 * Turns the text that rpm prints into verdicts, without running anything itself. The parsers split
 * the output into lines and tab-separated fields, held as views into the caller's text, and copy
 * what they keep into the results. judgeSignature needs only the output of the signature check and
 * its exit state, while standingOf works on identities already parsed by parseIdentity and
 * parseInstalled and leaves the version order to compareEvr.
 */
#include "delivery/rpm_judge.h"

#include "common/text.h"

namespace vlkr::delivery {

namespace {

// A final line end adds no empty line: "a\nb\n" gives two lines. The views point into text, which
// must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Empty fields are kept, so "a\t" gives two fields and an empty line gives one; the callers use
// the exact count to reject lines of another shape.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// The hex digits after "key ID " (rpm 4.14-4.18) or "fingerprint " on a line.
std::string keyIdOn(std::string_view line) {
  for (std::string_view marker : {"key ID ", "fingerprint "}) {
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string id;
    for (char c : line.substr(at + marker.size())) {
      // Only A to F are lowered, and the first character that is no hex digit ends the ID: "key ID
      // 00AB12CD: OK" gives "00ab12cd".
      const char l = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) break;
      id += l;
    }
    return id;
  }
  return "";
}

}  // namespace

SignatureVerdict judgeSignature(std::string_view checksigOutput, bool exitedZero) {
  SignatureVerdict v;
  bool trusted = false, missing = false;
  for (std::string_view line : splitLines(checksigOutput)) {
    line = trimSpace(line);
    // One such line settles the verdict, whatever the lines before or after it say.
    if (line.ends_with(": BAD")) {
      v.kind = Signature::Bad;
      v.keyId = keyIdOn(line);
      return v;
    }
    // Without its first letter the word matches in either case. Digest lines drop out here, so
    // their OK does not count as a signature.
    const bool signatureLine = line.find("ignature") != std::string_view::npos;
    if (!signatureLine) continue;
    if (line.ends_with(": OK")) {
      trusted = true;
      v.keyId = keyIdOn(line);
    } else if (line.ends_with(": NOKEY") || line.ends_with(": NOTTRUSTED")) {
      missing = true;
      v.keyId = keyIdOn(line);
    }
  }
  // A missing key outranks a good signature: one OK line and one NOKEY line give KeyMissing. An OK
  // signature in a run that failed gives Bad, not Trusted.
  if (missing)
    v.kind = Signature::KeyMissing;
  else if (trusted && exitedZero)
    v.kind = Signature::Trusted;
  else if (!exitedZero)
    v.kind = Signature::Bad;
  else
    v.kind = Signature::Unsigned;
  return v;
}

std::map<std::string, std::string> parseKeyring(std::string_view output) {
  std::map<std::string, std::string> keys;
  for (std::string_view line : splitLines(output)) {
    const std::vector<std::string_view> f = splitTabs(line);
    // Lines without a tab drop out here, such as rpm's message that gpg-pubkey is not installed.
    if (f.size() != 2 || f[0].empty()) continue;
    std::string_view name = f[1];
    // rpm names an imported key "gpg(<user id>)", or, from 4.17, "<user id> public key".
    if (name.starts_with("gpg(") && name.ends_with(")")) name = name.substr(4, name.size() - 5);
    if (name.ends_with(" public key")) name.remove_suffix(std::string_view(" public key").size());
    keys[toLowerAscii(f[0])] = std::string(name);
  }
  return keys;
}

std::string keyName(const std::map<std::string, std::string>& keyring, const std::string& id) {
  // With a shorter ID the subtraction below would wrap round. A 16-digit "00112233aabbccdd" is
  // looked up as "aabbccdd".
  if (id.size() < 8) return "";
  const auto it = keyring.find(id.substr(id.size() - 8));
  return it == keyring.end() ? "" : it->second;
}

Result<PackageId> parseIdentity(std::string_view line) {
  const std::vector<std::string_view> f = splitTabs(trimSpace(line));
  int64_t epoch = 0;
  if (f.size() != 5 || f[0].empty() || !parseInt64(f[1], &epoch))
    return Error::make("not a package identity: " + visibleText(line));
  return PackageId{
      std::string(f[0]), {epoch, std::string(f[2]), std::string(f[3])}, std::string(f[4])};
}

std::vector<PackageId> parseInstalled(std::string_view output) {
  std::vector<PackageId> packages;
  for (std::string_view line : splitLines(output)) {
    auto id = parseIdentity(line);
    if (id.ok()) packages.push_back(std::move(id.value));
  }
  return packages;
}

StandingVerdict standingOf(const PackageId& package, const std::vector<PackageId>& installed) {
  StandingVerdict v;
  const PackageId* newest = nullptr;
  bool same = false;
  for (const PackageId& p : installed) {
    if (p.name != package.name) continue;
    if (p.arch != package.arch && p.arch != "noarch" && package.arch != "noarch") continue;
    // Each matching copy is compared, not only the newest, as several versions can be installed
    // side by side: with 1-1 and 2-1 installed, 1-1 is Installed, 1-2 is Older and 3-1 is Update.
    if (compareEvr(p.evr, package.evr) == 0) same = true;
    if (newest == nullptr || compareEvr(p.evr, newest->evr) > 0) newest = &p;
  }
  if (newest == nullptr) return v;
  v.installed = showEvr(newest->evr);
  if (same)
    v.kind = Standing::Installed;
  else if (compareEvr(package.evr, newest->evr) > 0)
    v.kind = Standing::Update;
  else
    v.kind = Standing::Older;
  return v;
}

}  // namespace vlkr::delivery
