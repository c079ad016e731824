// Download places under hostile names: a patch name, a file name and a
// language code (fields split at "\n") are resolved below a real folder and
// created there as the downloader does, among planted links. Aborts when a
// name holding a NUL byte is accepted, when an accepted file does not appear
// exactly where its components say, or when anything outside the folder
// changes: the folder lies deep in a scratch tree whose every level, and a
// sentinel folder beside it, is checked after each input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/dir_stream.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "common/work_folder.h"
#include "patch/confined_dir.h"

namespace {

using namespace vlkr;

// Names cannot climb further than this: inputs with more ".." are skipped,
// so that even a broken build never reaches above the scratch tree.
constexpr int kDepth = 24;

struct Scratch {
  std::vector<std::string> levels;  // levels[0] is the scratch root
  std::string out, sentinel, keep;
};

void check(bool ok) {
  if (!ok) std::abort();
}

const Scratch& scratch() {
  static const Scratch s = [] {
    Scratch t;
    char root[] = "/tmp/vlkr-confinement-fuzz.XXXXXX";
    check(::mkdtemp(root) != nullptr);
    t.levels.push_back(root);
    for (int i = 0; i < kDepth; ++i) {
      t.levels.push_back(t.levels.back() + "/l" + std::to_string(i));
      check(::mkdir(t.levels.back().c_str(), 0755) == 0);
    }
    t.out = t.levels.back() + "/out";
    t.sentinel = t.levels.back() + "/sentinel";
    t.keep = t.sentinel + "/keep";
    check(::mkdir(t.sentinel.c_str(), 0755) == 0);
    check(writeWholeFile(t.keep, "keep", 0644).ok());
    return t;
  }();
  static const bool removedAtExit =
      std::atexit([] {
        const std::string cmd = "rm -rf '" + scratch().levels[0] + "'";
        // Best effort: a scratch folder under /tmp; say so when it stays.
        if (std::system(cmd.c_str()) != 0)
          std::fprintf(stderr, "could not remove %s\n", scratch().levels[0].c_str());
      }) == 0;
  (void)removedAtExit;
  return s;
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> found;
  auto list = listDir(folder);
  check(list.ok());
  for (const auto& e : list.value) found.push_back(e.name);
  return found;
}

// Empties the folder open as dir, descriptor-relative: accepted places may
// be longer than a path the system takes whole.
void emptyFolder(int dir) {
  std::vector<std::string> entries;
  {
    const DirStream d =
        openDirStream(FileDescriptor(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    check(d != nullptr);
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") entries.emplace_back(n);
    }
  }
  for (const std::string& name : entries) {
    struct stat st;
    check(::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      check(sub >= 0);
      emptyFolder(sub);
      ::close(sub);
      check(::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0);
    } else {
      check(::unlinkat(dir, name.c_str(), 0) == 0);
    }
  }
}

// The stored file, reached component by component without following links.
bool storedAt(const std::string& out, const std::vector<std::string>& parts) {
  int dir = ::open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return false;
  const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return false;
  char buf[8];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n == 4 && std::string_view(buf, 4) == "fuzz";
}

// A fresh output folder with links that lead out of it where a download
// might go: a patch folder, and a file in a real language folder.
void freshOutput(const Scratch& s) {
  if (::mkdir(s.out.c_str(), 0755) != 0) {
    check(errno == EEXIST);
    const int out = ::open(s.out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(out >= 0);
    emptyFolder(out);
    ::close(out);
  }
  check(::symlink(s.sentinel.c_str(), (s.out + "/PCH-L").c_str()) == 0);
  check(makeDirs(s.out + "/PCH-F/0", 0755).ok());
  check(::symlink(s.keep.c_str(), (s.out + "/PCH-F/0/f.rpm").c_str()) == 0);
}

// stored: the file this input stored, if any; the downloader's rule that keeps
// files in their patch folder is not applied here, so a file of the output
// folder itself may carry the temporaries' prefix.
void expectNothingOutside(const Scratch& s, const std::vector<std::string>* stored) {
  for (int i = 0; i < kDepth - 1; ++i) {
    std::string level = "l";
    level += std::to_string(i);
    check(names(s.levels[i]) == std::vector<std::string>{level});
  }
  check(names(s.levels.back()) == (std::vector<std::string>{"out", "sentinel"}));
  check(names(s.sentinel) == std::vector<std::string>{"keep"});
  auto content = readWholeFile(s.keep);
  check(content.ok() && content.value == "keep");
  // No temporary left behind (a catalogue may name a folder that way; only
  // files are temporaries).
  auto top = listDir(s.out);
  check(top.ok());
  for (const auto& e : top.value) {
    if (stored && stored->size() == 1 && stored->front() == e.name) continue;
    check(e.type != EntryType::File || e.name.rfind(kTemporaryPrefix, 0) != 0);
  }
}

// Creates the folder and the file as the downloader does; true when a file
// was stored.
bool store(const patch::ConfinedDir& dir, const patch::BelowPath& folder,
           const patch::BelowPath& file) {
  if (dir.makeDirs(folder, 0755)) return false;
  auto created = dir.createFile(file, 0666);
  if (!created.ok()) return false;
  if (writeAllTo(created.value.file.fd(), "fuzz", file.shown())) return false;
  return !created.value.file.commit();
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (count(input, "..") > kDepth - 4) return 0;
  const size_t first = input.find('\n');
  const size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  const std::string name(input.substr(0, first));
  const std::string fileName(first == std::string_view::npos
                                 ? std::string_view()
                                 : input.substr(first + 1, second - first - 1));
  int64_t code = 0;
  if (second != std::string_view::npos && !parseInt64(input.substr(second + 1), &code)) code = 0;
  const std::string lang = std::to_string(code);

  const Scratch& s = scratch();
  freshOutput(s);
  // Handed over as a run hands over its working folder: by descriptor.
  const FileDescriptor out(::open(s.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto dir = patch::ConfinedDir::open(WorkFolder{out.get(), s.out, Error()});
  check(dir.ok());
  auto folder = dir.value.resolve({name, lang});
  auto file = folder.ok() ? dir.value.resolve({name, lang, fileName}) : folder;
  const bool nul = name.find('\0') != std::string::npos || fileName.find('\0') != std::string::npos;
  check(!(nul && file.ok()));
  const bool stored = file.ok() && store(dir.value, folder.value, file.value);
  if (stored) check(storedAt(s.out, file.value.parts()));
  expectNothingOutside(s, stored ? &file.value.parts() : nullptr);
  return 0;
}
