// The check of a FAT volume and its record (see check.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/fat/dirs.h"
#include "platform/fat/ground.h"

namespace dos::detail::fat {

// The check of the whole volume before a run's first write, and the record
// of the volume a run leaves (check.cpp).
class VolumeCheck {
 public:
  VolumeCheck(Volume& v, FatTable& t, WriteOrder& o)
      : v_(v), m_(v.m), g_(v.g), table_(t), order_(o) {}
  void check_volume();
  // The record of the volume as this run leaves it; checked: whether the
  // run checked it (or found it so) before it wrote.
  std::string seal(bool checked);

 private:
  struct Scan {
    std::string who;      // the file or directory at fault; in a search, the holder found
    std::string fault;    // what is wrong with it; "" when nothing is
    uint32_t shared = 0;  // a cluster that an earlier chain holds too
  };
  std::string seal_of(uint64_t digest) const;
  Scan scan_volume(uint32_t target);

  Volume& v_;
  Medium& m_;
  Geometry& g_;
  FatTable& table_;
  WriteOrder& order_;
};

}  // namespace dos::detail::fat
