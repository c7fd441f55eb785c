// Files' data, read and written in runs of consecutive clusters, and the
// state the streams of one file share.
#include <algorithm>
#include <cstring>

#include "platform/fat/dirs.h"

namespace dos::detail::fat {

// Reads or writes n bytes at pos of the file whose clusters are chain, one
// transfer per run of consecutive clusters. The range lies within chain.
bool FatFiles::data_io(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n,
                       bool write) {
  char* p = static_cast<char*>(buf);
  return cluster_runs(g_, chain, pos, n, [&](uint64_t off, size_t len, size_t done) {
    return write ? order_.write_at(p + done, len, off) : m_.read(p + done, len, off);
  });
}

bool FatFiles::zero_range(const std::vector<uint32_t>& chain, uint64_t pos, uint64_t n) {
  static const std::vector<char> zeros(65536, 0);
  while (n > 0) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    if (!data_io(chain, pos, const_cast<char*>(zeros.data()), len, true)) return false;
    pos += len;
    n -= len;
  }
  return true;
}

// The shared state of the file of d.entries[i], its chain checked.
std::shared_ptr<FileNode> FatFiles::node_for(FatDir& d, size_t i) {
  uint32_t slot = d.places[i].slot;
  if (auto n = d.files[slot].lock()) return n;
  auto n = std::make_shared<FileNode>();
  n->chain = dirs_.file_chain(d, i);
  d.files[slot] = n;
  return n;
}

void FatFiles::flush_nodes() {
  // Directory slots of files whose streams wrote without growing them.
  for (auto& [first, w] : dirs_.open_dirs()) {
    auto d = w.lock();
    if (!d || d->removed) continue;
    for (auto& [slot, wn] : d->files) {
      auto n = wn.lock();
      if (!n || !n->entry_dirty) continue;
      for (size_t i = 0; i < d->entries.size(); i++)
        if (d->places[i].slot == slot && !d->entries[i].gone) {
          if (dirs_.entry_to_slot(*d, i) && order_.write_slot(*d, slot)) n->entry_dirty = false;
        }
    }
  }
}

}  // namespace dos::detail::fat
