#include "patch/catalogue.h"

#include <algorithm>
#include <functional>

#include "common/files.h"
#include "common/out.h"
#include "common/text.h"
#include "json/json.h"
#include "patch/catalogue_internal.h"

namespace vlkr::patch {

namespace {

using json::Reader;

// Field readers applying the null rules: null leaves a scalar unchanged
// (the reader's own scalar reads do so) and empties a list.
Error readText(Reader& r, std::string* out) {
  return r.readString(out);
}

// Through scratch, whose room is kept from text to text.
Error readText(Reader& r, CompactText* out, std::string* scratch) {
  if (r.isNull()) return {};
  if (Error e = r.readString(scratch)) return e;
  *out = *scratch;
  return {};
}

Error readInteger(Reader& r, int64_t* out) {
  return r.readInt64(out);
}

// The checks of the members that are read and dropped: the same errors as
// their reads, nothing kept.
Error checkText(Reader& r) {
  return r.readString(nullptr);
}

Error checkInteger(Reader& r) {
  int64_t ignored = 0;
  return r.readInt64(&ignored);
}

Error checkFlag(Reader& r) {
  bool ignored = false;
  return r.readBool(&ignored);
}

// Any JSON value whose numbers all fit a double.
Error checkGeneric(Reader& r) {
  std::string_view ignored;
  return r.readGenericRaw(&ignored);
}

// Every record of a list starts from zero values. The decoder reuses one
// record for the patches it reads, so the fields are reset in place: their
// strings keep the room a rejected patch left behind, and a large catalogue
// does not allocate and free every text of every other platform.
void resetRecordExceptFiles(PatchDetail* p) {
  p->Name.clear();
  p->Title.clear();
  p->Platform.clear();
  p->Arch.clear();
}

Error decodeDownloadFileDetail(Reader& r, DownloadFileDetail* d, std::string* scratch) {
  static const std::vector<std::string_view> kNames = {
      "langCode", "fileName", "url", "size", "manualFileUpload", "fetchFromMSU"};
  if (r.isNull()) return {};
  return r.readObject(
      [&](std::string_view name) -> Error {
        switch (Reader::matchField(name, kNames)) {
          case 0:
            return readInteger(r, &d->LangCode);
          case 1:
            return readText(r, &d->FileName, scratch);
          case 2:
            return readText(r, &d->URL, scratch);
          case 3:
            return checkGeneric(r);
          case 4:
          case 5:
            return checkFlag(r);
          default:
            r.skip();
            return {};
        }
      },
      "patch.DownloadFileDetail");
}

// A list at least this long is counted before it grows past its room, so
// that it takes exactly the room it needs: grown by doubling, a list of
// millions would for a moment hold its elements twice, in up to twice the room.
constexpr size_t kCountedListLength = 64;

// Room for the rest of the array being read, counted once the list is long.
void reserveForRest(Reader& r, std::vector<DownloadFileDetail>* list) {
  if (list->size() < kCountedListLength || list->size() < list->capacity()) return;
  list->reserve(list->size() + r.remainingElements());
}

// The file list of a patch, reusing the elements the list already holds.
Error readFileList(Reader& r, std::vector<DownloadFileDetail>* files, std::string* scratch) {
  size_t used = 0;
  Error err;
  if (!r.isNull()) {
    auto onElement = [&]() -> Error {
      if (used == files->size()) {
        reserveForRest(r, files);
        files->emplace_back();
      } else {
        (*files)[used] = DownloadFileDetail();
      }
      return decodeDownloadFileDetail(r, &(*files)[used++], scratch);
    };
    err = r.readArray(std::ref(onElement), "[]patch.DownloadFileDetail");
  }
  files->resize(used);
  return err;
}

// Decodes the next patch into *p, whatever p held before.
Error decodePatchDetail(Reader& r, PatchDetail* p, std::string* scratch) {
  static const std::vector<std::string_view> kNames = {
      "id",   "name",     "kbId",     "bulletinId",         "title", "downloadSize", "platform",
      "arch", "category", "severity", "downloadFileDetails"};
  resetRecordExceptFiles(p);
  bool sawFiles = false;
  Error err;
  // Passed by reference: a callback holding more than two references would
  // otherwise be copied to the heap for every patch.
  auto onMember = [&](std::string_view name) -> Error {
    switch (Reader::matchField(name, kNames)) {
      case 0:
        return checkInteger(r);
      case 1:
        return readText(r, &p->Name);
      case 2:
      case 3:
      case 8:
      case 9:
        return checkText(r);
      case 4:
        return readText(r, &p->Title);
      case 5:
        return checkGeneric(r);
      case 6:
        return readText(r, &p->Platform);
      case 7:
        return readText(r, &p->Arch);
      case 10:
        sawFiles = true;
        return readFileList(r, &p->DownloadFileDetails, scratch);
      default:
        r.skip();
        return {};
    }
  };
  if (!r.isNull()) err = r.readObject(std::ref(onMember), "patch.PatchDetail");
  if (!sawFiles) p->DownloadFileDetails.clear();
  return err;
}

// The patch list of a PatchInfo: every element is decoded and counted, and
// only the ones the filter keeps are stored. A later "objectList" member
// replaces an earlier one, count included.
Error readPatchList(Reader& r, PatchInfo* info, const PatchFilter& keep, size_t* count,
                    size_t capacityHint) {
  auto& list = info->ObjectList;
  list.clear();
  *count = 0;
  if (r.isNull()) return {};
  list.reserve(capacityHint);
  adviseHugePages(list.data(), list.capacity() * sizeof(PatchDetail));
  // A kept patch is copied, not moved: the copy's texts and file list are
  // allocated at their exact sizes, and the scratch record keeps its room for
  // the next patch instead of growing it anew, allocation by allocation. A
  // long file list is moved instead: a copy would hold it twice.
  PatchDetail next;
  std::string scratch;
  return r.readArray(
      [&]() -> Error {
        if (Error e = decodePatchDetail(r, &next, &scratch)) return e;
        ++*count;
        if (keep && !keep(next)) return {};
        if (next.DownloadFileDetails.size() < kCountedListLength) {
          list.push_back(next);
        } else {
          list.push_back(std::move(next));
          next = PatchDetail();
        }
        return {};
      },
      "[]patch.PatchDetail");
}

// Room for the patches of a text before the list has been seen: a patch takes
// a few hundred bytes of JSON, and reserved room that is never used costs
// address space only, not memory. Growing the list by doubling instead
// would copy and touch its memory several times over.
size_t patchCapacityHint(std::string_view text) {
  constexpr size_t kBytesPerPatch = 512;
  constexpr size_t kMaxHint = 1 << 18;
  return std::min(text.size() / kBytesPerPatch, kMaxHint);
}

// What the decode of a whole file sees of its top level (as far as it got).
struct TopLevel {
  bool sawPageSize = false;  // a member named exactly "pageSize"
  bool sawList = false;      // a member that fills ObjectList
  std::vector<std::string> names;
};

Error decodePatchInfoRecord(Reader& r, PatchInfo* info, const PatchFilter& keep, size_t* count,
                            size_t capacityHint, TopLevel* top = nullptr) {
  static const std::vector<std::string_view> kNames = {"objectList", "totalCount"};
  *count = 0;
  if (r.isNull()) return {};
  return r.readObject(
      [&](std::string_view name) -> Error {
        const int field = Reader::matchField(name, kNames);
        if (top) {
          if (name == "pageSize") top->sawPageSize = true;
          if (field == 0) top->sawList = true;
          if (top->names.size() < kReportedMembers &&
              std::find(top->names.begin(), top->names.end(), name) == top->names.end())
            top->names.emplace_back(name);
        }
        switch (field) {
          case 0:
            return readPatchList(r, info, keep, count, capacityHint);
          case 1:
            return checkInteger(r);
          default:
            r.skip();
            return {};
        }
      },
      "patch.PatchInfo");
}

Result<PatchInfo> decodePage(std::string_view text, const PatchFilter& keep, size_t* count) {
  PatchInfo info;
  Error err = json::decodeWith(text, [&](Reader& r) {
    return decodePatchInfoRecord(r, &info, keep, count, patchCapacityHint(text));
  });
  if (err) return err;
  return info;
}

// One whole JSON text as an integer; null gives 0.
Result<int64_t> decodeInteger(std::string_view text) {
  int64_t v = 0;
  Error err = json::decodeWith(text, [&](Reader& r) { return readInteger(r, &v); });
  if (err) return err;
  return v;
}

// Page numbers among the member names: signed decimal integers of at least 1,
// in numeric order, each once. A page is read under its plain name whatever
// other names spell its number ("03", "+3"): read once per spelling, a small
// file could repeat one large page hundreds of times in memory, in the
// listing and in the downloads.
std::vector<int64_t> collectPageKeys(const std::map<std::string, std::string_view>& rawMap) {
  std::vector<int64_t> keys;
  for (const auto& [name, raw] : rawMap) {
    int64_t n = 0;
    if (parseInt64(name, &n) && n >= 1) keys.push_back(n);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

Result<PatchInfo> decodePatchInfo(std::string_view text) {
  size_t count = 0;
  return decodePage(text, {}, &count);
}

Result<PatchInfo> parsePaginatedFormat(const std::map<std::string, std::string_view>& rawMap,
                                       std::string_view pageSizeRaw, const PatchFilter& keep,
                                       size_t* decodedCount) {
  size_t total = 0;
  if (decodedCount) *decodedCount = 0;
  auto pageSize = decodeInteger(pageSizeRaw);
  if (!pageSize.ok()) return Error::wrap("failed to parse pageSize", pageSize.err);
  if (pageSize.value <= 0) return PatchInfo{};

  const std::vector<int64_t> pageKeys = collectPageKeys(rawMap);
  if (pageKeys.empty()) return PatchInfo{};
  out("  Found " + std::to_string(pageKeys.size()) +
      " page(s) in JSON (pageSize field: " + std::to_string(pageSize.value) + ")\n");

  PatchInfo combined;
  for (const int64_t page : pageKeys) {
    const auto it = rawMap.find(std::to_string(page));
    const std::string_view raw = it == rawMap.end() ? std::string_view() : it->second;
    size_t count = 0;
    auto decoded = decodePage(raw, keep, &count);
    if (!decoded.ok()) {
      out("  Warning: failed to parse page " + std::to_string(page) +
          ", skipping: " + visibleText(decoded.err.text()) + "\n");
      continue;
    }
    total += count;
    for (auto& p : decoded.value.ObjectList) combined.ObjectList.push_back(std::move(p));
  }

  const auto count = rawMap.find("count");
  if (count != rawMap.end()) {
    auto n = decodeInteger(count->second);
    const auto parsed = static_cast<int64_t>(total);
    if (n.ok() && n.value != parsed) {
      out("  Warning: parsed " + std::to_string(parsed) + " items but JSON 'count' field says " +
          std::to_string(n.value) + "\n");
    }
  }
  if (decodedCount) *decodedCount = total;
  return combined;
}

Result<PatchInfo> parsePatchCatalogue(std::string_view text, const PatchFilter& keep,
                                      LoadReport* report) {
  LoadReport scratch;
  if (report == nullptr) report = &scratch;
  *report = LoadReport();

  // Most files are in the plain layout: decode them straight away, noting on
  // the way whether a top-level "pageSize" asks for the paginated one. A
  // decode that succeeds has checked the whole text on the way; a failed one
  // tells apart a syntax error (which wins) from a decode error below.
  PatchInfo info;
  size_t count = 0;
  TopLevel top;
  Error plainErr = json::decodeWith(text, [&](Reader& r) {
    return decodePatchInfoRecord(r, &info, keep, &count, patchCapacityHint(text), &top);
  });
  if (plainErr) {
    if (Error e = json::validate(text)) return Error::wrap("failed to parse patch JSON", e);
  }
  if (!plainErr && !top.sawPageSize) {
    report->decoded = count;
    report->hasPatchList = top.sawList;
    report->members = std::move(top.names);
    return info;
  }
  info = PatchInfo{};

  // A failed decode may have stopped before a "pageSize" member, and the
  // paginated layout needs the member map anyway.
  auto rawMap = json::rawMemberMap(text);
  if (!rawMap.ok()) return Error::wrap("failed to parse patch JSON", rawMap.err);
  const auto pageSize = rawMap.value.find("pageSize");
  if (pageSize != rawMap.value.end()) {
    report->hasPatchList = true;
    return parsePaginatedFormat(rawMap.value, pageSize->second, keep, &report->decoded);
  }
  return Error::wrap("failed to parse patch info", plainErr);
}

Result<PatchInfo> LoadPatchFile(const std::string& filePath, const PatchFilter& keep,
                                LoadReport* report) {
  if (report) *report = LoadReport();
  // Read, not mapped: a mapped file that another process truncates during
  // the load would kill the program with SIGBUS, and the same memory holds it.
  auto text = readWholeFile(filePath);
  if (!text.ok()) return Error::wrap("failed to read patch file", text.err);
  return parsePatchCatalogue(text.value, keep, report);
}

}  // namespace vlkr::patch
