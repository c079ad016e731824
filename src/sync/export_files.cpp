// Both files are built whole in memory and written in one piece; values from
// the server reach the repo file without CR or LF, so a repository cannot add
// lines (keys, sections) to it.
#include "sync/export_files.h"

#include <array>
#include <string_view>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/out.h"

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

// {"repositories": [raw elements...], "total": N}, laid out with two
// spaces a level; each element keeps its own spelling.
Result<std::string> repositoriesDocument(const std::vector<std::string>& repos) {
  std::string doc = "{\n  \"repositories\": ";
  if (repos.empty()) {
    doc += "[]";
  } else {
    doc += "[\n";
    for (size_t i = 0; i < repos.size(); ++i) {
      doc += "    ";
      if (Error err = json::appendIndented(doc, repos[i], 2)) return err;
      doc += i + 1 < repos.size() ? ",\n" : "\n";
    }
    doc += "  ]";
  }
  doc += ",\n  \"total\": " + std::to_string(repos.size()) + "\n}";
  return doc;
}

void appendStanza(std::string& text, const RepoObject& repo,
                  const std::map<std::string, std::string>& sslKeys) {
  text += '[';
  text += repoIdFor(repo);
  text += "]\n";
  text += "baseurl=";
  text += withoutLineBreaks(getStr(repo, "url"));
  text += "\nname=";
  text += withoutLineBreaks(getStr(repo, "name"));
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

}  // namespace

std::string getStr(const RepoObject& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->second.kind != json::Kind::String) return "";
  return it->second.string;
}

std::string repoIdFor(const RepoObject& obj) {
  return withoutLineBreaks(getStr(obj, "label")) + "-vlkr-cache";
}

Error saveRepositoriesToFile(const std::vector<std::string>& repos) {
  Result<std::string> doc = repositoriesDocument(repos);
  if (!doc.ok()) return Error::wrap("failed to marshal repositories", doc.err);
  if (Error err = writeFileAtomically(kRepositoriesFile, doc.value, kExportFileMode))
    return Error::wrap("failed to write file", err);
  out("\nRepositories saved to: " + workingDirOrEmpty() + "/" + kRepositoriesFile + "\n");
  return {};
}

Error saveRepoFile(const std::vector<RepoObject>& repoMaps,
                   const std::map<std::string, std::string>& sslKeys) {
  std::string text;
  for (const RepoObject& repo : repoMaps) appendStanza(text, repo, sslKeys);
  if (Error err = writeFileAtomically(kRepoFile, text, kExportFileMode))
    return Error::wrap("failed to write repo file", err);
  out("Repo file saved to: " + workingDirOrEmpty() + "/" + kRepoFile + "\n");
  return {};
}

}  // namespace vlkr
