// An open host file as a Stream (host/).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/hostdir.h"

namespace dos::detail::host {

// An open host file. Its size is the one the open's fstat found, kept up
// to date by the writes made through it.
class HostStream : public Stream {
 public:
  HostStream(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~HostStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  long read(uint64_t pos, void* buf, size_t n) override {
    ssize_t r;
    do r = ::pread(fd_, buf, n, static_cast<off_t>(pos));
    while (r < 0 && (errno == EINTR || (errno == EAGAIN && blocking())));
    return static_cast<long>(r);
  }
  long write(uint64_t pos, const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done,
                           static_cast<off_t>(pos + done));
      if (r < 0 && (errno == EINTR || (errno == EAGAIN && blocking()))) continue;
      if (r <= 0) return done > 0 ? static_cast<long>(done) : -1;
      done += static_cast<size_t>(r);
    }
    size_ = std::max(size_, pos + done);
    return static_cast<long>(done);
  }
  uint64_t size() override { return size_; }
  uint64_t held() override {
    struct stat st;
    uint64_t block = ::fstat(fd_, &st) == 0 && st.st_blksize > 0 ? st.st_blksize : 4096;
    return (size_ + block - 1) / block * block;
  }
  int cut_to(uint64_t size) override {
    if (size > size_ || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return -1;
    size_ = size;
    return 0;
  }
  int sync() override { return ::fdatasync(fd_) == 0 ? 0 : -1; }
  int permissions() override {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  int set_permissions(int bits) override {
    return ::fchmod(fd_, static_cast<mode_t>(bits)) == 0 ? 0 : -1;
  }
  bool owner(uint32_t* uid, uint32_t* gid) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *uid = st.st_uid;
    *gid = st.st_gid;
    return true;
  }
  void set_owner(uint32_t uid, uint32_t gid) override {
    if (::fchown(fd_, uid, gid) != 0) (void)!::fchown(fd_, static_cast<uid_t>(-1), gid);
  }
  long long copy_from(Stream& src, uint64_t src_pos, uint64_t dst_pos, uint64_t n) override {
    auto* from = dynamic_cast<HostStream*>(&src);
    if (from == nullptr) return -2;
    auto in = static_cast<loff_t>(src_pos), out = static_cast<loff_t>(dst_pos);
    uint64_t done = 0;
    while (done < n) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, size_t{1} << 30));
      ssize_t r = ::copy_file_range(from->fd_, &in, fd_, &out, want, 0);
      if (r < 0 && errno == EINTR) continue;
      // A file system that copies nothing between these files: the caller
      // copies through a buffer, from where this left off.
      if (r < 0 && done == 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        return -2;
      if (r < 0) return -1;
      if (r == 0) break;  // the end of the source
      done += static_cast<uint64_t>(r);
    }
    size_ = std::max(size_, dst_pos + done);
    return static_cast<long long>(done);
  }
  int mtime(Time* t) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    t->sec = st.st_mtim.tv_sec;
    t->nsec = st.st_mtim.tv_nsec;
    pack_time(t->sec, &t->date, &t->time);
    return 0;
  }
  int set_mtime(const Time& t) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t.sec);
    times[1].tv_nsec = static_cast<long>(t.nsec);
    return ::futimens(fd_, times) == 0 ? 0 : -1;
  }
  int close() override {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : -1;
  }

 private:
  // A file is opened without blocking, so that a pipe swapped in for it
  // cannot hold the open, and keeps that flag: Linux ignores it for the
  // regular files a stream is opened on. Should a file system still answer
  // EAGAIN, the flag is cleared and the transfer tried again; false when
  // it cannot be cleared.
  bool blocking() {
    int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  int fd_;
  uint64_t size_;
};

}  // namespace dos::detail::host
