/*
 * Runs the host's dnf as an external command and reduces its text output to a version flag with
 * cache root, or to a package count with the reason for a failure. A separate path reads a date
 * out of repomd.xml text without dnf. The parsers cut string views out of the caller's text, so
 * that text must outlive them, and no state is kept between calls.
 */
#include "delivery/dnf_host.h"

#include <ctime>
#include <set>

#include "common/text.h"
#include "sync/cache_archive.h"
#include "sync/run_command.h"

namespace vlkr::delivery {

namespace {

std::string_view firstLine(std::string_view s) {
  return trimSpace(s.substr(0, s.find('\n')));
}

std::string lastLine(std::string_view s) {
  s = trimSpace(s);
  const size_t at = s.rfind('\n');
  return std::string(trimSpace(at == std::string_view::npos ? s : s.substr(at + 1)));
}

// The numbers between <tag> and </tag>, each time it appears.
void collectNumbers(std::string_view xml, std::string_view tag, int64_t* newest) {
  // Raises *newest and never lowers it, so the caller's starting value of -1 doubles as "no number
  // found". Text that is not a number is passed over, and an opening tag without its closing tag
  // ends the search.
  std::string open = "<", close = "</";
  open.append(tag) += '>';
  close.append(tag) += '>';
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const size_t start = at + open.size();
    const size_t end = xml.find(close, start);
    if (end == std::string_view::npos) return;
    int64_t v = 0;
    if (parseInt64(trimSpace(xml.substr(start, end - start)), &v) && v > *newest) *newest = v;
  }
}

}  // namespace

bool namesDnf5(std::string_view versionOutput) {
  const std::string_view line = firstLine(versionOutput);
  // "5.2.6" matches by its "5." and "4.14.0" by neither prefix.
  return line.starts_with("dnf5") || line.starts_with("5.");
}

Result<DnfHost> detectDnf() {
  CommandOutput answer = captureCommand("dnf", {"--version"}, size_t{64} * 1024);
  if (answer.status) return Error::wrap("dnf --version", answer.status);
  DnfHost host;
  host.dnf5 = namesDnf5(answer.out);
  host.cacheRoot = host.dnf5 ? kDnf5CacheDir : kDnfCacheDir;
  return host;
}

RepoState askRepository(const std::string& id) {
  // skip_if_unavailable off: a repository without a cache must fail, not
  // be passed over with an empty answer. The newline is spelled for dnf5,
  // which adds none; dnf 4's extra empty lines are not counted.
  CommandOutput answer =
      captureCommand("dnf", {"--cacheonly", "--quiet", "--disablerepo=*", "--enablerepo=" + id,
                             "--setopt=skip_if_unavailable=False", "repoquery", "--available",
                             "--queryformat", "%{name}-%{epoch}:%{version}-%{release}.%{arch}\\n"});
  RepoState state;
  if (answer.status) {
    state.why = lastLine(answer.err);
    if (state.why.empty()) state.why = "dnf: " + answer.status.text();
    return state;
  }
  // A set, so a package listed twice counts once; its views point into answer.out, which lives
  // until the return.
  std::set<std::string_view> packages;
  std::string_view out = answer.out;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    const std::string_view line = trimSpace(out.substr(0, end));
    if (!line.empty()) packages.insert(line);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
  }
  state.usable = true;
  state.packages = static_cast<long>(packages.size());
  return state;
}

std::string metadataDate(std::string_view repomd) {
  int64_t newest = -1;
  collectNumbers(repomd, "timestamp", &newest);
  // The revision is consulted when no timestamp gave a number of 0 or more.
  if (newest < 0) collectNumbers(repomd, "revision", &newest);
  if (newest < 0) return "";
  const auto t = static_cast<time_t>(newest);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm) == 0) return "";
  return buf;
}

}  // namespace vlkr::delivery
