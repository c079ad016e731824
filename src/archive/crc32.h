// CRC-32 of the ZIP format (the reflected 0xEDB88320 polynomial, zlib's
// conventions: start from 0, feed the previous result to continue). Uses
// carry-less multiplication where the processor has it, several times faster
// than zlib's tables; zlib's crc32 elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlkr {

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace vlkr
