// What a tree looked like when it was walked, as one digest: every item's
// path, type, inode, size and modification and change times (or that it could
// not be read). No write inside the tree leaves its stamp as it was, since
// every write moves the change time of what it touches and nothing can set
// that back: two equal stamps of one tree mean that nothing in it changed in
// between. (Only a rewrite to the same size within one tick of the kernel's
// clock after the file's last change goes unseen, as it does for the check
// of a file read into an archive.) Lets a folder be let go after packing
// and judged again later.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "archive/tree_walk.h"
#include "common/c_handle.h"
#include "common/error.h"

namespace vlkr {

class TreeStamp {
 public:
  TreeStamp();
  // Called with every item of a walk, in the walk's order.
  void add(const WalkItem& item);
  // The digest of what was added; "" when it could not be taken. Ends the stamp.
  std::string digest();

 private:
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> md_;
  bool failed_ = false;
};

// The stamp of the folder open as dir, walked as walkOpenTree walks it (path
// names it, as it did when the stamp to compare with was taken). The first
// item that cannot be read ends the walk and is the error: packing would
// have failed on it too.
Result<std::string> stampOpenTree(int dir, const std::string& path);

}  // namespace vlkr
