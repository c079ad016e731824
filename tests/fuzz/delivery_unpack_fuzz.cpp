// A patch archive from hostile bytes, checked and unpacked as the import
// does, into a temporary folder inside a scratch folder. Aborts when
// anything appears outside that temporary folder (a sentinel beside it is
// checked after each input), when an accepted archive left a link or a
// special file, or when the folder is not gone after it is discarded.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/tree_walk.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/temporary_folder.h"
#include "delivery/entry_rules.h"
#include "delivery/unpack.h"

namespace {

using namespace vlkr;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Scratch {
  std::string root, sentinel;
  FileDescriptor dir;
};

const Scratch& scratch() {
  static const Scratch s = [] {
    Scratch t;
    char root[] = "/tmp/vlkr-unpack-fuzz.XXXXXX";
    check(::mkdtemp(root) != nullptr);
    t.root = root;
    t.sentinel = t.root + "/sentinel";
    check(writeWholeFile(t.sentinel, "keep", 0644).ok());
    t.dir.reset(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    check(t.dir.valid());
    return t;
  }();
  // Registered after s is made, so it runs before s is destroyed.
  static const bool removedAtExit = std::atexit([] { (void)removeTree(scratch().root); }) == 0;
  (void)removedAtExit;
  return s;
}

// Only folders and regular files below dest, nothing outside it.
void checkTree(const std::string& dest) {
  check(walkTree(dest, [](const WalkItem& item) -> Error {
          check(item.st != nullptr);
          check(S_ISDIR(item.st->st_mode) || S_ISREG(item.st->st_mode));
          return {};
        }).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = scratch();
  FileDescriptor archive(::memfd_create("vlkr-patches.zip", MFD_CLOEXEC));
  check(archive.valid());
  check(writeAllTo(archive.get(), std::string_view(reinterpret_cast<const char*>(data), size),
                   "input")
            .ok());
  {
    auto dest = TemporaryFolder::create(s.dir.get(), s.root);
    check(dest.ok());
    auto unpacked =
        delivery::unpackArchive(archive.get(), "vlkr-patches.zip", delivery::checkPatchEntry,
                                dest.value.fd(), dest.value.path());
    if (unpacked.ok()) checkTree(dest.value.path());
    auto names = listNamesAt(s.dir.get(), s.root);
    check(names.ok() && names.value.size() == 2);
  }
  auto names = listNamesAt(s.dir.get(), s.root);
  check(names.ok() && names.value == std::vector<std::string>{"sentinel"});
  check(readWholeFile(s.sentinel).value == "keep");
  return 0;
}
