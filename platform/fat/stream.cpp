// Files: their data read and written in runs of clusters, the streams open
// on them and the entries that follow their sizes.

#include <algorithm>
#include <cstring>

#include "platform/fat/slots.h"
#include "platform/fat/volume.h"

namespace dos::detail::fat {

long FatStream::read(uint64_t pos, void* buf, size_t n) {
  return d_.guard(-1L, [&]() -> long {
    if (lost()) return -1;
    uint64_t size = entry().size;
    if (pos >= size || n == 0) return 0;
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, size - pos));
    if (!d_.files().data_io(node_->chain, pos, buf, len, false)) return -1;
    return static_cast<long>(len);
  });
}

long FatStream::write(uint64_t pos, const void* buf, size_t n) {
  return d_.guard(-1L, [&]() -> long {
    if (!writable_ || lost() || d_.volume().ro) return -1;
    if (n == 0) return 0;
    Entry& e = entry();
    const Geometry& g = d_.volume().g;
    uint64_t end = std::min<uint64_t>(pos + n, kMaxFileSize);
    if (pos >= end) return 0;
    uint64_t old = e.size;
    std::vector<uint32_t>& chain = node_->chain;
    // What the file's last commit left goes to the medium before this: its
    // data, which this may overwrite. Its entry, if it waits, follows.
    if (node_->committed > d_.order().epoch() && !d_.order().barrier()) {
      failed_ = true;
      return -1;
    }
    uint64_t need = (end + g.csize - 1) / g.csize;
    bool grew = false;
    if (need > chain.size()) {
      uint64_t want = std::min<uint64_t>(need - chain.size(), UINT32_MAX);
      std::vector<uint32_t> more = d_.table().allocate(static_cast<uint32_t>(want));
      bool had = !chain.empty();
      if (!d_.table().append_chain(chain, more, d_.dirs().reaches(*dir_, index_), &node_->linked)) {
        failed_ = true;
        return -1;
      }
      if (!more.empty() && !had) {
        dir_->places[index_].cluster = chain.front();
        grew = true;
      }
      end = std::min<uint64_t>(end, uint64_t{chain.size()} * g.csize);
    }
    // A write past the end fills the gap with zeros.
    if (pos > old && end > old && !d_.files().zero_range(chain, old, std::min(pos, end) - old)) {
      failed_ = true;
      return -1;
    }
    long done = 0;
    if (end > pos) {
      if (!d_.files().data_io(chain, pos, const_cast<void*>(buf), static_cast<size_t>(end - pos),
                              true)) {
        failed_ = true;
        return -1;
      }
      done = static_cast<long>(end - pos);
    }
    // (Within the clusters it has, a file overwritten to the end of its
    // last one keeps its size, where that is asked.)
    if (end > old && !(keep_size_ && end <= uint64_t{chain.size()} * g.csize)) {
      e.size = end;
      grew = true;
    }
    if (done > 0 || grew) {
      e.attrib |= FA_ARCH;
      now_stamp(&e.date, &e.time);
      node_->entry_dirty = true;
    }
    // The entry takes its new size and first cluster when the stream is
    // committed or closed, after its data: until then a cut run leaves the
    // file as it was, its new clusters lost at worst.
    return done;
  });
}

// Within the clusters the file has: its entry takes the smaller size when
// it is committed or closed, as after a write.
int FatStream::cut_to(uint64_t size) {
  return d_.guard(-1, [&]() -> int {
    if (!writable_ || lost() || d_.volume().ro) return -1;
    Entry& e = entry();
    if (size > e.size) return -1;
    uint64_t csize = d_.volume().g.csize;
    if ((size + csize - 1) / csize < (e.size + csize - 1) / csize) return -1;
    if (size == e.size) return 0;
    e.size = size;
    node_->entry_dirty = true;
    return 0;
  });
}

int FatStream::flush_entry() {
  if (!node_->entry_dirty || lost()) return 0;
  if (!d_.dirs().entry_to_slot(*dir_, index_, node_.get()) ||
      !d_.order().write_slot(*dir_, dir_->places[index_].slot)) {
    failed_ = true;
    return -1;
  }
  node_->entry_dirty = false;
  return 0;
}

// The file's data, its clusters and its entry go to the medium before
// anything written to the file after this (write), before its deletion
// (write_waiting flushes first) and by the run's end; the flush that puts
// them there is shared with what other files do meanwhile.
int FatStream::sync() {
  return d_.guard(-1, [&]() -> int {
    if (closed_) return -1;
    if (!writable_) return 0;
    int r = flush_entry();
    node_->committed = d_.order().epoch() + 1;
    if (!d_.order().keep_bounds()) r = -1;
    return r;
  });
}

int FatStream::sync_now() {
  if (sync() != 0) return -1;
  return d_.guard(-1, [&]() -> int { return d_.order().flush(true) ? 0 : -1; });
}

int FatStream::close() {
  if (closed_ || !writable_) {
    closed_ = true;
    return failed_ ? -1 : 0;
  }
  return d_.guard(-1, [&]() -> int {
    int r = flush_entry();
    closed_ = true;
    return r != 0 || failed_ ? -1 : 0;
  });
}

}  // namespace dos::detail::fat
