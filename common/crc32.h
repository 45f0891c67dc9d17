// CRC-32 with the zlib polynomial (reflected 0xEDB88320, initial and final
// value 0xFFFFFFFF): the check value of "123456789" is CBF43926h.
#ifndef KESTRO_COMMON_CRC32_H_
#define KESTRO_COMMON_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace kestro {

std::uint32_t Crc32(const char* bytes, std::size_t n);

}  // namespace kestro

#endif  // KESTRO_COMMON_CRC32_H_
