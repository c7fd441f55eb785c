// The DOS data that drives and services share: entry attribute bits, the
// limits of names and paths, and the allocation figures a drive reports.
// Below every layer: a drive knows these and nothing of the services.
#pragma once

#include <cstdint>

namespace dos {

// Attribute bits of a directory entry.
constexpr int FA_RDONLY = 0x01;
constexpr int FA_HIDDEN = 0x02;
constexpr int FA_SYSTEM = 0x04;
constexpr int FA_LABEL = 0x08;
constexpr int FA_DIREC = 0x10;
constexpr int FA_ARCH = 0x20;
// Not DOS's: with FA_DIREC, a search whose caller wants directories alone
// (a walk looking for the subdirectories to enter) may pass over entries
// the drive knows are none without reading their details.
constexpr int FA_DIRONLY = 0x100;

// Sizes of the buffers fnsplit fills, terminator included: wide enough for
// long names and for paths up to the limit below.
constexpr int MAXPATH = 260;
constexpr int MAXDRIVE = 3;
constexpr int MAXDIR = 260;  // a full path's directories and more
constexpr int MAXFILE = 256;
constexpr int MAXEXT = 256;

// The longest full path of a directory (drive, colon, backslash,
// directories): 259 characters, as on Windows.
constexpr int MAXFULLPATH = 259;

struct dfree {
  uint32_t df_avail = 0;  // free clusters
  uint32_t df_total = 0;  // clusters
  uint16_t df_bsec = 0;   // bytes per sector
  uint16_t df_sclus = 0;  // sectors per cluster; 0xFFFF for a bad drive
};

struct fatinfo {
  uint16_t fi_sclus = 0;  // sectors per cluster
  uint8_t fi_fatid = 0;   // media byte
  uint32_t fi_nclus = 0;  // clusters
  uint16_t fi_bysec = 0;  // bytes per sector
};

}  // namespace dos
