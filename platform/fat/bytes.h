// The numbers of a FAT volume as they lie on the disk: little-endian fields,
// the size of a directory slot and the marks a slot carries.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace dos::detail::fat {

constexpr uint32_t kSlot = 32;            // bytes of a directory slot
constexpr uint32_t kMaxDirSlots = 65536;  // the most slots a FAT directory may hold
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLongName = 0x0F;

// Little-endian numbers of the disk; on a little-endian host loaded as they
// lie, which lets a loop over many of them run over several at once.
inline uint16_t get16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t get32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t{get32(p + 4)} << 32; }
inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// The byte offset of cluster c's entry in the FAT. A FAT12 entry spans two
// bytes; a FAT12 FAT is smaller than one block, so they lie in one block.
inline uint64_t fat_entry_off(int bits, uint32_t c) {
  return bits == 12 ? c + c / 2 : uint64_t{c} * static_cast<unsigned>(bits / 8);
}

}  // namespace dos::detail::fat
