/*
 * Feeds the items of a tree walk into one SHA-256 digest. For an item, recordOf makes a fixed-size
 * record of its status, and add hashes that record and then the path's bytes, so the order of the
 * items counts too. A failure stays in failed_: add then does nothing and digest returns an empty
 * string.
 */
#include "archive/tree_stamp.h"

#include <cstdint>

namespace vlkr {

namespace {

// The fields of one item, fixed width, so that no two items read alike.
struct ItemRecord {
  // Nine 8-byte fields leave no padding, so the raw 72 bytes can be hashed without taking in stray
  // memory. pathSize marks where the path ends and the next record begins.
  uint64_t pathSize, dev, ino, mode, size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
};

ItemRecord recordOf(const WalkItem& item) {
  ItemRecord r{item.path.size(), 0, 0, 0, 0, 0, 0, 0, 0};
  if (item.err || item.st == nullptr) return r;  // mode 0: no file has it (packing fails on it)
  const struct stat& st = *item.st;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.mode = st.st_mode;
  r.size = static_cast<uint64_t>(st.st_size);
  r.mtimeSec = static_cast<uint64_t>(st.st_mtim.tv_sec);
  r.mtimeNsec = static_cast<uint64_t>(st.st_mtim.tv_nsec);
  r.ctimeSec = static_cast<uint64_t>(st.st_ctim.tv_sec);
  r.ctimeNsec = static_cast<uint64_t>(st.st_ctim.tv_nsec);
  return r;
}

}  // namespace

TreeStamp::TreeStamp() : md_(EVP_MD_CTX_new()) {
  failed_ = !md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1;
}

void TreeStamp::add(const WalkItem& item) {
  if (failed_) return;
  const ItemRecord r = recordOf(item);
  if (EVP_DigestUpdate(md_.get(), &r, sizeof r) != 1 ||
      EVP_DigestUpdate(md_.get(), item.path.data(), item.path.size()) != 1)
    failed_ = true;
}

std::string TreeStamp::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (failed_ || EVP_DigestFinal_ex(md_.get(), out, &len) != 1) return "";
  failed_ = true;  // finished: nothing more goes in
  return {reinterpret_cast<const char*>(out), len};
}

Result<std::string> stampOpenTree(int dir, const std::string& path) {
  TreeStamp stamp;
  if (Error e = walkOpenTree(dir, path, [&](const WalkItem& item) {
        stamp.add(item);
        return item.err;
      }))
    return e;
  return stamp.digest();
}

}  // namespace vlkr
