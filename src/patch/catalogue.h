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
#include "json/json.h"
#include "patch/compact_text.h"

namespace vlkr::patch {

// A generic JSON value that is kept but not used: empty for a missing member
// or JSON null, else the value's JSON text, checked when read as a decoded
// value would be (the same values pass and fail). Held as text: decoded, a
// large array of small values would take sixty times its size.
class GenericValue {
 public:
  explicit operator bool() const { return !raw_.empty(); }
  std::string_view raw() const { return raw_; }
  json::Value value() const;  // decoded; a null value when empty
  void setRaw(std::string_view raw) { raw_ = raw; }
  void reset() { raw_.clear(); }

 private:
  CompactText raw_;
};

// Forty bytes: a catalogue of millions of empty file entries ("{}", three
// bytes each with the comma) must cost no more than sixteen times its size.
struct DownloadFileDetail {
  int64_t LangCode = 0;
  CompactText FileName;
  CompactText URL;
  GenericValue Size;
  bool ManualFileUpload = false;
  bool FetchFromMSU = false;
};

// The texts kept but not used are compact: a catalogue of minimal patches
// (27 bytes each) must stay within sixteen times its size too.
struct PatchDetail {
  int64_t ID = 0;
  std::string Name;
  CompactText KbID;
  CompactText BulletinID;
  std::string Title;
  GenericValue DownloadSize;
  std::string Platform;
  std::string Arch;
  CompactText Category;
  CompactText Severity;
  std::vector<DownloadFileDetail> DownloadFileDetails;
};

struct PatchInfo {
  std::vector<PatchDetail> ObjectList;
  int64_t TotalCount = 0;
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
