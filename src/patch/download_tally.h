// What one call of the downloader did, apart from the files it left: the
// downloader returns it, its download window counts it, and the job tells
// the administrator which entries left no file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vlkr::patch {

// A file entry that left no file: its patch, its file name and why (the
// error's text, or "no download URL"), as received: not yet made visible.
struct MissingFile {
  std::string patch;
  std::string file;
  std::string reason;
};

// What a call did: files stored, entries that printed an [ERROR] line, and
// every entry that was not downloaded, in catalogue order.
struct DownloadTally {
  size_t downloaded = 0;
  size_t failed = 0;
  std::vector<MissingFile> missing;
};

}  // namespace vlkr::patch
