// The contents of a file on an exFAT volume: read up to the length written
// (zeros past it), written in runs of clusters, its entry set following it
// when the stream is committed or closed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fat/exfat.h"

namespace dos::detail::fat {

long ExfatStream::read(uint64_t pos, void* buf, size_t n) {
  return d_.guard(-1L, [&]() -> long {
    if (lost()) return -1;
    const Extent& x = extent();
    uint64_t size = entry().size;
    if (pos >= size || n == 0) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size - pos));
    size_t from_disk =
        pos >= x.valid ? 0 : static_cast<size_t>(std::min<uint64_t>(n, x.valid - pos));
    if (from_disk > 0 && !d_.read_data(node_->chain, pos, buf, from_disk)) return -1;
    std::memset(static_cast<char*>(buf) + from_disk, 0, n - from_disk);
    return static_cast<long>(n);
  });
}

uint64_t ExfatStream::held() {
  return std::max<uint64_t>(entry().size, uint64_t{node_->chain.size()} * d_.geometry().csize);
}

// Clusters are taken as the write needs them (as many as are free), the
// bytes between the length written and pos zeroed first; the entry set
// takes the new length at the commit, after the data.
long ExfatStream::write(uint64_t pos, const void* buf, size_t n) {
  return d_.guard(-1L, [&]() -> long {
    if (!writable_ || lost() || !d_.may_write()) return -1;
    if (n == 0) return 0;
    // What the file's last commit left goes to the medium before this: its
    // data, which this may overwrite (a pass of CLEAR over the last one).
    if (node_->committed) {
      if (!d_.barrier()) {
        failed_ = true;
        return -1;
      }
      node_->committed = false;
    }
    Entry& e = entry();
    Extent& x = extent();
    uint64_t csize = d_.geometry().csize;
    std::vector<uint32_t>& chain = node_->chain;
    uint64_t end = pos + n;
    uint64_t need = (end + csize - 1) / csize;
    if (need > chain.size()) {
      const Geometry& g = d_.geometry();
      uint64_t free = g.nclusters - std::min<uint64_t>(d_.used_clusters(), g.nclusters);
      uint64_t more = std::min<uint64_t>(need - chain.size(), free);
      if (more > 0 && !d_.grow(chain, more)) {
        failed_ = true;
        return -1;
      }
      if (more > 0) node_->anew = true;
      end = std::min<uint64_t>(end, uint64_t{chain.size()} * csize);
      if (end <= pos) {
        errno = ENOSPC;
        return 0;
      }
    }
    if (pos > x.valid && !d_.zero_data(chain, x.valid, pos - x.valid)) {
      failed_ = true;
      return -1;
    }
    if (!d_.write_data(chain, pos, buf, static_cast<size_t>(end - pos))) {
      failed_ = true;
      return -1;
    }
    // (Within the clusters it has, a file overwritten to the end of its
    // last one keeps its size, where that is asked.)
    if (end > e.size && !(keep_size_ && end <= uint64_t{chain.size()} * csize)) e.size = end;
    x.size = e.size;
    x.valid = std::min(std::max(x.valid, end), e.size);
    e.attrib |= FA_ARCH;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    node_->modified = stamp_of(ts.tv_sec, ts.tv_nsec);
    shown_time(node_->modified.stamp, node_->modified.offset, &e.date, &e.time);
    node_->restamp = node_->dirty = true;
    return static_cast<long>(end - pos);
  });
}

// The file cut back to size bytes: the clusters past them are freed once
// its set, which needs no flush before it, is on the medium.
int ExfatStream::cut_to(uint64_t size) {
  return d_.guard(-1, [&]() -> int {
    if (!writable_ || lost() || !d_.may_write()) return -1;
    Entry& e = entry();
    Extent& x = extent();
    if (size > e.size) return -1;
    if (size == e.size) return 0;
    uint64_t csize = d_.geometry().csize;
    d_.shrink(node_->chain, static_cast<size_t>((size + csize - 1) / csize));
    e.size = x.size = size;
    x.valid = std::min(x.valid, size);
    node_->dirty = true;
    return 0;
  });
}

int ExfatStream::commit() {
  if (!node_->dirty || lost()) return 0;
  if (!d_.commit(*dir_, index_, *node_)) {
    failed_ = true;
    return -1;
  }
  return 0;
}

// The file's data, its clusters and its set go to the medium before the
// file's next write, before its deletion and by the run's end; the flush
// that puts them there is shared with what other files do meanwhile.
int ExfatStream::sync() {
  return d_.guard(-1, [&]() -> int {
    if (closed_) return -1;
    if (!writable_) return 0;
    node_->committed = true;
    return commit();
  });
}

int ExfatStream::sync_now() {
  if (sync() != 0) return -1;
  return d_.guard(-1, [&]() -> int { return d_.barrier(true) ? 0 : -1; });
}

int ExfatStream::close() {
  if (closed_ || !writable_) {
    closed_ = true;
    return failed_ ? -1 : 0;
  }
  return d_.guard(-1, [&]() -> int {
    int r = commit();
    closed_ = true;
    return r != 0 || failed_ ? -1 : 0;
  });
}

int ExfatStream::mtime(Time* t) {
  if (lost()) return -1;
  packed_mtime(entry(), t);
  return 0;
}

// The time another file was modified at: to the nanosecond where it is
// known, else as DOS packs it, in local time.
int ExfatStream::set_mtime(const Time& t) {
  if (!writable_ || lost()) return -1;
  if (t.sec != 0) {
    node_->modified = stamp_of(t.sec, t.nsec);
  } else {
    node_->modified = stamp_of(unpack_time(t.date, t.time), 0);
  }
  shown_time(node_->modified.stamp, node_->modified.offset, &entry().date, &entry().time);
  node_->restamp = node_->dirty = true;
  return 0;
}

}  // namespace dos::detail::fat
