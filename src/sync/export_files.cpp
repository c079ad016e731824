// Both files are written as they are made, through a buffer of about a
// megabyte, into a temporary that takes the final name only when complete;
// values from the server reach the repo file without CR or LF, so a
// repository cannot add lines (keys, sections) to it, and with any other
// control byte shown as "\xNN", so that dnf never prints one raw.
#include "sync/export_files.h"

#include <array>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/out.h"
#include "common/text.h"
#include "json/json.h"

namespace vlkr {
namespace {

constexpr mode_t kExportFileMode = 0644;

// The host keys a stanza repeats, in the order they are written.
constexpr std::array<const char*, 5> kStanzaKeys = {"gpgkey", "sslcacert", "sslclientkey",
                                                    "sslclientcert", "metadata_expire"};

std::string withoutLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

// A value from the server as the repo file holds it: no line of its own, and
// no control byte for dnf to print raw onto the administrator's terminal.
std::string repoFileValue(const std::string& s) {
  return controlsShown(withoutLineBreaks(s));
}

constexpr size_t kFlushBytes = 1 << 20;

// A file's text handed to its temporary in pieces.
class StreamedFile {
 public:
  explicit StreamedFile(AtomicFile file) : file_(std::move(file)) {}

  std::string text;  // appended to by the caller, written by flush()

  Error flush() {
    Error err = writeAllTo(file_.fd(), text, file_.path());
    text.clear();
    return err;
  }
  Error flushIfFull() { return text.size() >= kFlushBytes ? flush() : Error(); }
  Error commit() {
    if (Error err = flush()) return err;
    return file_.commit();
  }

 private:
  AtomicFile file_;
};

// {"repositories": [raw elements...], "total": N}, laid out with two
// spaces a level; each element keeps its own spelling. Every element is
// checked before any of it is written, so that a bad one is reported as
// such (the temporary then goes).
Error writeRepositoriesDocument(StreamedFile& file, const std::vector<std::string>& repos,
                                Error* marshalErr) {
  std::string& doc = file.text;
  const json::Drain drain = [&file](std::string&) { return file.flush(); };
  doc = "{\n  \"repositories\": ";
  if (repos.empty()) {
    doc += "[]";
  } else {
    doc += "[\n";
    size_t i = 0;
    for (std::string_view raw : repos) {
      if (Error err = json::validate(raw)) {
        *marshalErr = err;
        return {};
      }
      doc += "    ";
      if (Error err = json::appendIndented(doc, raw, 2, drain)) return err;
      doc += ++i < repos.size() ? ",\n" : "\n";
      if (Error err = file.flushIfFull()) return err;
    }
    doc += "  ]";
  }
  doc += ",\n  \"total\": " + std::to_string(repos.size()) + "\n}";
  return {};
}

void appendStanza(std::string& text, const Repository& repo,
                  const std::map<std::string, std::string>& sslKeys) {
  text += '[';
  text += repoIdFor(repo);
  text += "]\n";
  text += "baseurl=";
  text += repoFileValue(repo.URL);
  text += "\nname=";
  text += repoFileValue(repo.Name);
  text += " vlkr cache\n";
  text += "enabled=0\n";
  text += "gpgcheck=1\n";
  text += "repo_gpgcheck=0\n";
  text += "proxy=_none_\n";
  text += "sslverify=1\n";
  for (const char* key : kStanzaKeys) {
    auto it = sslKeys.find(key);
    if (it != sslKeys.end()) text += std::string(key) + "=" + it->second + "\n";
  }
  text += "\n";
}

// Above this size an "id" array or object is shown as "[...]" or "map[...]":
// decoded whole, a value of small elements takes sixty times its text.
constexpr size_t kMaxShownIdBytes = 64 << 10;

// The "id" member as the table shows it; span is its raw text.
std::string idShown(std::string_view span) {
  const char first = span.front();
  if ((first == '[' || first == '{') && span.size() > kMaxShownIdBytes)
    return first == '[' ? "[...]" : "map[...]";
  return json::valueText(json::parseValue(span).value);
}

// A member read as text: only a JSON string has one. Arrays and objects are
// never decoded here, however large.
std::string textOf(std::string_view span) {
  if (span.front() != '"') return "";
  return json::parseValue(span).value.string;
}

}  // namespace

std::string repoIdFor(const Repository& repo) {
  return withoutLineBreaks(repo.Label) + "-vlkr-cache";
}

Result<Repository> decodeRepository(std::string_view raw) {
  static const std::vector<std::string_view> kMembers = {"id", "name", "content_type", "url",
                                                         "label"};
  Result<std::map<std::string, std::string_view>> spans = json::objectMemberSpans(raw, kMembers);
  if (!spans.ok()) return spans.err;
  const std::map<std::string, std::string_view>& members = spans.value;
  auto text = [&members](const char* name) {
    const auto it = members.find(name);
    return it == members.end() ? std::string() : textOf(it->second);
  };
  const auto id = members.find("id");
  Repository repo;
  repo.ID = id == members.end() ? "<nil>" : idShown(id->second);
  repo.Name = text("name");
  repo.ContentType = text("content_type");
  repo.URL = text("url");
  repo.Label = text("label");
  return repo;
}

void forEachRepository(const std::vector<std::string>& raws,
                       const std::function<void(const Repository&)>& f) {
  for (std::string_view raw : raws) {
    Result<Repository> repo = decodeRepository(raw);
    if (repo.ok()) f(repo.value);
  }
}

Error saveRepositoriesToFile(const WorkFolder& folder, const std::vector<std::string>& raws) {
  Result<AtomicFile> created =
      AtomicFile::createBelow(folder.fd, kRepositoriesFile, kRepositoriesFile, kExportFileMode);
  if (!created.ok()) return Error::wrap("failed to write file", created.err);
  StreamedFile file(std::move(created.value));
  Error marshalErr;
  Error err = writeRepositoriesDocument(file, raws, &marshalErr);
  if (marshalErr) return Error::wrap("failed to marshal repositories", marshalErr);
  if (!err) err = file.commit();
  if (err) return Error::wrap("failed to write file", err);
  out("\nRepositories saved to: " + visibleText(folder.shown) + "/" + kRepositoriesFile + "\n");
  return {};
}

Error saveRepoFile(const WorkFolder& folder, const std::vector<std::string>& raws,
                   const std::map<std::string, std::string>& sslKeys) {
  Result<AtomicFile> created =
      AtomicFile::createBelow(folder.fd, kRepoFile, kRepoFile, kExportFileMode);
  if (!created.ok()) return Error::wrap("failed to write repo file", created.err);
  StreamedFile file(std::move(created.value));
  Error err;
  forEachRepository(raws, [&](const Repository& repo) {
    if (err) return;
    appendStanza(file.text, repo, sslKeys);
    err = file.flushIfFull();
  });
  if (!err) err = file.commit();
  if (err) return Error::wrap("failed to write repo file", err);
  out("Repo file saved to: " + visibleText(folder.shown) + "/" + kRepoFile + "\n");
  return {};
}

}  // namespace vlkr
