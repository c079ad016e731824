/*
 * Walks a folder of unpacked patches, asks rpm about each RPM in it and prints one line per RPM
 * with its signature and its standing. findRpms gives the list, the keyring and the installed
 * packages are read once before the loop, and each RPM then takes two more rpm runs, one for the
 * signature and one for the identity. Counts and reasons gather in the caller's Account, while the
 * paths of signed updates go into the command printed at the end. Trouble with one RPM is counted
 * and the loop goes on to the next.
 */
#include "delivery/patch_review.h"

#include <vector>

#include "archive/tree_walk.h"
#include "common/out.h"
#include "common/paths.h"
#include "common/text.h"
#include "delivery/rpm_judge.h"
#include "sync/run_command.h"

namespace vlkr::delivery {

namespace {

struct Found {
  std::vector<std::string> rpms;  // relative to the root, in walk order
  int others = 0;
};

// An error from the walk is returned in place of the list, so a partly read tree does not pass for
// a complete one.
Result<Found> findRpms(int dir, const std::string& root) {
  Found found;
  Error walked = walkOpenTree(dir, root, [&](const WalkItem& item) -> Error {
    if (item.err) return item.err;
    if (item.st == nullptr || !S_ISREG(item.st->st_mode)) return {};
    auto rel = relativePath(root, item.path);
    if (!rel.ok()) return rel.err;
    // The match is exact in case, so "A.RPM" counts among the others.
    if (rel.value.ends_with(".rpm"))
      found.rpms.push_back(rel.value);
    else
      ++found.others;
    return {};
  });
  if (walked) return walked;
  return found;
}

// keyName gives "" for a key it does not find, and a signature line without a recognised key ID
// leaves keyId empty, so each part is added only when there is something to show.
std::string signatureText(const SignatureVerdict& v,
                          const std::map<std::string, std::string>& keyring) {
  switch (v.kind) {
    case Signature::Trusted: {
      const std::string name = keyName(keyring, v.keyId);
      return "signed by " + (name.empty() ? std::string("a trusted key") : visibleText(name)) +
             (v.keyId.empty() ? "" : " (key " + v.keyId + ")");
    }
    case Signature::KeyMissing:
      return "signed by a key this host lacks" + (v.keyId.empty() ? "" : " (key " + v.keyId + ")");
    case Signature::Unsigned:
      return "unsigned";
    case Signature::Bad:
      return "digest bad";
  }
  return "";
}

std::string standingText(const PackageId& id, const StandingVerdict& v) {
  const std::string name = visibleText(id.name);
  switch (v.kind) {
    case Standing::Update:
      return "updates " + name + " " + visibleText(v.installed);
    case Standing::Installed:
      return "already installed";
    case Standing::Older:
      return "older than the installed " + name + " " + visibleText(v.installed);
    case Standing::NotInstalled:
      return "not installed";
  }
  return "";
}

void count(Signature kind, Account* account) {
  switch (kind) {
    case Signature::Trusted:
      ++account->rpmsTrusted;
      break;
    case Signature::KeyMissing:
      ++account->rpmsKeyMissing;
      break;
    case Signature::Unsigned:
      ++account->rpmsUnsigned;
      break;
    case Signature::Bad:
      ++account->rpmsBad;
      break;
  }
}

// Trusted RPMs add no reason and a count of zero adds nothing: with two unsigned RPMs and no other
// trouble the list grows by one entry, "2 RPM(s) unsigned".
void addReasons(Account* account) {
  auto add = [account](int n, const std::string& what) {
    if (n > 0) account->reasons.push_back(std::to_string(n) + " RPM(s) " + what);
  };
  add(account->rpmsKeyMissing,
      "signed by a key this host lacks: import the vendor's key with rpm --import");
  add(account->rpmsUnsigned, "unsigned");
  add(account->rpmsBad, "with a bad digest or no RPM header: download them again");
}

void noteOthers(int others) {
  if (others > 0)
    out("  Note: " + std::to_string(others) + " file(s) other than RPMs left as they are.\n");
}

void printCommand(const std::vector<std::string>& updates) {
  if (updates.empty()) {
    out("\nNo RPM here both updates this host and is signed by a trusted key: nothing to "
        "install.\n");
    return;
  }
  out("\nTo install the " + std::to_string(updates.size()) +
      " update(s) signed by a trusted key, run as root:\n");
  // The quotes keep the shell from expanding the star. With the repositories disabled, dnf can
  // draw only on the files named here and on what is installed, and localpkg_gpgcheck makes it
  // check the signatures of these local files itself.
  std::string command = "  dnf install --disablerepo='*' --setopt=localpkg_gpgcheck=1";
  for (const std::string& path : updates) command.append(" ").append(visibleText(shellWord(path)));
  out(command + "\n");
}

}  // namespace

std::string shellWord(const std::string& path) {
  // An empty path is not plain, since unquoted it would vanish from the command; it comes out as
  // ''.
  bool plain = !path.empty();
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    plain = plain && ok;
  }
  if (plain) return path;
  std::string word = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: a'b becomes 'a'\''b'.
  for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// dir and root must stand for the same folder: the walk goes through dir, while rpm and the
// printed command get paths built from root.
void reviewPatches(int dir, const std::string& root, bool withCommand, Account* account) {
  auto found = findRpms(dir, root);
  if (!found.ok()) {
    out("  [ERROR] " + visibleText(found.err.text()) + "\n");
    account->reasons.push_back("the patches could not be read");
    return;
  }
  if (found.value.rpms.empty()) {
    out("  No RPM among the patches.\n");
    noteOthers(found.value.others);
    return;
  }
  // The doubled backslashes reach rpm as \t and \n, which it turns into a tab and a line end
  // itself. The keyring only supplies names for keys, so a failed query costs the names and leaves
  // the verdicts as they are.
  const CommandOutput keys =
      captureCommand("rpm", {"-q", "gpg-pubkey", "--queryformat", "%{VERSION}\\t%{SUMMARY}\\n"});
  const auto keyring = parseKeyring(keys.out);
  const CommandOutput all = captureCommand("rpm", {"-qa", "--queryformat", kIdentityFormat});
  // The review goes on for the signatures' sake. With an empty list every RPM stands at
  // NotInstalled, so no update is offered.
  if (all.status) {
    out("  Warning: the installed packages could not be listed: " + visibleText(all.status.text()) +
        "\n");
  }
  const std::vector<PackageId> installed = parseInstalled(all.out);
  std::vector<std::string> updates;
  for (const std::string& rel : found.value.rpms) {
    const std::string path = joinPath(root, rel);
    const CommandOutput checked = captureCommand("rpm", {"-Kv", path});
    SignatureVerdict sig = judgeSignature(checked.out, checked.status.ok());
    // The identity is read with rpm's own checks turned off, so that an RPM with a missing key can
    // still be named and placed; the verdict on its signature is already in sig.
    const CommandOutput queried = captureCommand(
        "rpm", {"-qp", "--nosignature", "--nodigest", "--queryformat", kIdentityFormat, path});
    auto id = parseIdentity(queried.out);
    // A file whose identity cannot be read becomes Bad whatever -Kv said, and gets no standing
    // below. This must come before count, or the totals would disagree with the printed lines.
    if (queried.status || !id.ok()) sig.kind = Signature::Bad;
    count(sig.kind, account);
    std::string line = (sig.kind == Signature::Trusted ? "  [OK] " : "  [ERROR] ") +
                       visibleText(rel) + ": " + signatureText(sig, keyring);
    if (id.ok() && !queried.status) {
      const StandingVerdict standing = standingOf(id.value, installed);
      line += "; " + standingText(id.value, standing);
      // Both conditions are needed: a Trusted RPM whose package is not installed yet is listed but
      // stays out of the command.
      if (standing.kind == Standing::Update && sig.kind == Signature::Trusted) {
        ++account->updates;
        updates.push_back(path);
      }
    }
    out(line + "\n");
  }
  noteOthers(found.value.others);
  addReasons(account);
  if (withCommand)
    printCommand(updates);
  else
    out("\nImport without --check to unpack the patches and get the install command.\n");
}

}  // namespace vlkr::delivery
