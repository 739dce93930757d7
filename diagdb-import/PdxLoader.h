#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "diagdb-import/DiagdbImportResult.h"

namespace karv::odx {

// Bounds on what a PDX archive may make the importer inflate. A declared size
// beyond them fails before anything is allocated.
inline constexpr uint64_t kMaxMemberBytes = 512ull << 20;        // one ODX member
inline constexpr uint64_t kMaxInflatedBytes = 2048ull << 20;     // all members of one archive
// Deflate cannot expand more than 1032:1, so a larger declared size is a lie.
inline constexpr uint64_t kMaxDeflateRatio = 1032;
// Resolved services over all variants of one database.
inline constexpr uint64_t kMaxResolvedServices = 4'000'000;

// Reads a PDX package (a ZIP of ODX documents) or one ODX document and
// resolves every ECU variant with its inherited services. Throws
// std::runtime_error on any failure; nothing partial is returned.
DiagdbImportResult loadPdx(const std::string& path);

// A layer description with markup stripped, entities decoded and whitespace
// folded.
std::string cleanDescription(std::string_view text);

}  // namespace karv::odx
