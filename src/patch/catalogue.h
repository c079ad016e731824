// The patch catalogue: the records of an exported catalogue file and its
// reader. Two layouts are accepted: a plain PatchInfo object, and pages
// numbered "1", "2", ... beside a "pageSize" member. Decoding is strict (no
// conversions, first type mismatch fails the record); failures come back as
// Error values, while the paginated reader prints its progress line and its
// warnings itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "patch/compact_text.h"

namespace vlkr::patch {

// Only the members something reads are kept. The others ("id", "kbId",
// "bulletinId", "downloadSize", "category", "severity", "totalCount", and a
// file's "size", "manualFileUpload" and "fetchFromMSU") are still checked as
// their types: a record passes or fails as if they were kept.

// Twenty-four bytes: a catalogue of millions of empty file entries ("{}",
// three bytes each with the comma) must cost no more than sixteen times its
// size, which two std::string members would not allow.
struct DownloadFileDetail {
  int64_t LangCode = 0;
  CompactText FileName;
  CompactText URL;
};

struct PatchDetail {
  std::string Name;
  std::string Title;
  std::string Platform;
  std::string Arch;
  std::vector<DownloadFileDetail> DownloadFileDetails;
};

struct PatchInfo {
  std::vector<PatchDetail> ObjectList;
};

// Chooses the patches a load keeps. Every patch is decoded and checked all
// the same; a rejected one is dropped right away, so the patches of other
// platforms never pile up in memory.
using PatchFilter = std::function<bool(const PatchDetail&)>;

// What a load saw beside the patches it kept.
struct LoadReport {
  size_t decoded = 0;  // every patch the catalogue yielded, kept or not
  // Whether the file is a catalogue at all: a top-level "objectList" member
  // (matched as the decoder matches it, letter case aside) or "pageSize".
  bool hasPatchList = false;
  // The first top-level member names, in document order, for messages.
  std::vector<std::string> members;
};
constexpr size_t kReportedMembers = 5;

// Reads and decodes the catalogue at filePath (the path as typed). With a
// filter, ObjectList holds only the kept patches; report, when given, learns
// the rest.
Result<PatchInfo> LoadPatchFile(const std::string& filePath, const PatchFilter& keep = {},
                                LoadReport* report = nullptr);

}  // namespace vlkr::patch
