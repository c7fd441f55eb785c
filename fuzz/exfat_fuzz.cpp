// libFuzzer target for exFAT image drives, as fat_fuzz is for FAT ones (see
// exercise.h for what is done with the drive). A mutation of an exFAT
// volume mostly breaks the checksum of its boot region, or of the entry set
// it falls in, and the drive refuses it at once; here the checksums are
// made anew first (the boot region's always, the root directory's entry
// sets with flag bit 6), so that the mutations reach the FAT, the bitmap,
// the up-case table, the entry sets and the write order behind them.
//
// Input: one byte of flags, then the image, as for fat_fuzz.
#include <algorithm>
#include <string>

#include "fuzz/exercise.h"

namespace {

uint64_t num(const std::string& b, size_t at, int n) {
  uint64_t v = 0;
  for (int k = 0; k < n && at + k < b.size(); k++)
    v |= uint64_t{static_cast<uint8_t>(b[at + k])} << (8 * k);
  return v;
}

void put32(std::string& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = static_cast<char>(v >> (8 * k));
}

// The checksums of the boot region (in its twelfth sector) and of the entry
// sets in the root directory's first cluster, made to fit what they cover.
void mend(std::string& b, bool sets) {
  if (b.size() < 512 || b.compare(3, 8, "EXFAT   ") != 0) return;
  unsigned shift = static_cast<uint8_t>(b[108]);
  if (shift < 9 || shift > 12) return;
  size_t bps = size_t{1} << shift;
  if (b.size() < 12 * bps) return;
  uint32_t sum = 0;
  for (size_t i = 0; i < 11 * bps; i++) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + static_cast<uint8_t>(b[i]);
  }
  for (size_t at = 11 * bps; at < 12 * bps; at += 4) put32(b, at, sum);
  if (!sets) return;
  unsigned spc = static_cast<uint8_t>(b[109]);
  uint64_t root = num(b, 96, 4), heap = num(b, 88, 4);
  if (spc > 25 - shift || root < 2) return;
  uint64_t csize = uint64_t{bps} << spc;
  uint64_t start = heap * bps + (root - 2) * csize;
  if (start >= b.size()) return;
  uint64_t end = std::min<uint64_t>(b.size(), start + csize);
  for (uint64_t at = start; at + 32 <= end; at += 32) {
    if (static_cast<uint8_t>(b[at]) != 0x85) continue;
    uint64_t n = (uint64_t{static_cast<uint8_t>(b[at + 1])} + 1) * 32;
    if (at + n > end) break;
    uint16_t s = 0;
    for (uint64_t i = 0; i < n; i++) {
      if (i == 2 || i == 3) continue;
      s = static_cast<uint16_t>(((s & 1) ? 0x8000 : 0) + (s >> 1) +
                                static_cast<uint8_t>(b[at + i]));
    }
    b[at + 2] = static_cast<char>(s);
    b[at + 3] = static_cast<char>(s >> 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  mend(image, (data[0] & 0x40) != 0);
  std::string input = std::string(1, static_cast<char>(data[0])) + image;
  std::string path = fuzzing::image_path();
  if (!fuzzing::write_image(path, reinterpret_cast<const uint8_t*>(input.data()), input.size()))
    return 0;
  fuzzing::exercise(path, (data[0] & 0x20) != 0);
  return 0;
}
