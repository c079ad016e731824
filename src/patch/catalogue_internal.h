// The catalogue's decoding steps, for catalogue.cpp and its tests and fuzz
// target only; the rest of the house loads a catalogue with LoadPatchFile.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "patch/catalogue.h"

namespace vlkr::patch {

// The whole catalogue text, either layout (LoadPatchFile without the read).
Result<PatchInfo> parsePatchCatalogue(std::string_view text, const PatchFilter& keep = {},
                                      LoadReport* report = nullptr);
// Decodes one JSON text as a PatchInfo record; null gives an empty record.
Result<PatchInfo> decodePatchInfo(std::string_view text);
// The paginated layout: rawMap is the file's top-level member map (raw JSON
// values), pageSizeRaw the raw value of its "pageSize" member.
Result<PatchInfo> parsePaginatedFormat(const std::map<std::string, std::string_view>& rawMap,
                                       std::string_view pageSizeRaw, const PatchFilter& keep = {},
                                       size_t* decodedCount = nullptr);

}  // namespace vlkr::patch
