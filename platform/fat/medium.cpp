// The medium a FAT volume lies on (see medium.h), and the flushes made
// beside a run.
#include "platform/fat/medium.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/fat/seam.h"

namespace dos::detail::fat {

// Flushes of an image that no write waits for, made on a thread of their
// own while the run goes on: a long run of deletions has its marks on the
// medium piece by piece, so that the flush the FAT must wait for finds
// little left to do. The order of writes never rests on them; every flush
// it rests on is FatDrive::flush's own, on the run's own file. This one
// flushes through a file of its own, so a failed write that it meets is
// still reported to the run's next flush. Nothing when flushes are off.
class Flusher {
 public:
  ~Flusher() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Asks for a flush of every write to fd issued so far; one already asked
  // for and not yet begun covers it.
  void ask(int fd) {
    if (!seam::flushes() || (!thread_.joinable() && !begin(fd))) return;
    {
      std::lock_guard<std::mutex> l(m_);
      wanted_ = true;
    }
    cv_.notify_one();
  }

 private:
  bool begin(int fd) {
    if (failed_) return false;
    failed_ = true;
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    fd_.fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_.fd < 0) return false;
    // The thread takes no signal: they stay with the run, which they end.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    failed_ = !thread_.joinable();
    return !failed_;
  }

  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [this] { return wanted_ || stop_; });
      if (stop_) return;
      wanted_ = false;
      l.unlock();
      fdatasync(fd_.fd);
      l.lock();
    }
  }

  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd fd_;
  bool failed_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  bool wanted_ = false, stop_ = false;
  std::thread thread_;
};

Medium::Medium() : flusher_(std::make_unique<Flusher>()) {}

// The thread stops before the file closes; closing it unlocks the image.
Medium::~Medium() {
  flusher_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// True when the block device dev, or a partition of it, is mounted: the
// kernel's table of mounts names it, or a device whose parent in sysfs it
// is. Else another program holds it open exclusively.
static bool mounted_device(dev_t dev) {
  auto sys = [](unsigned major, unsigned minor) {
    char at[64];
    snprintf(at, sizeof at, "/sys/dev/block/%u:%u", major, minor);
    char real[4096];
    return realpath(at, real) != nullptr ? std::string(real) : std::string();
  };
  std::string self = sys(major(dev), minor(dev));
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return true;  // cannot be told: as the kernel's word says
  bool found = false;
  char line[8192];
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned mount_id, parent, ma, mi;
    if (sscanf(line, "%u %u %u:%u", &mount_id, &parent, &ma, &mi) != 4) continue;
    if (makedev(ma, mi) == dev) found = true;
    std::string dir = ma != 0 && !self.empty() ? sys(ma, mi) : "";
    if (!dir.empty() && dir.rfind(self + "/", 0) == 0) found = true;
  }
  fclose(f);
  return found;
}

std::string Medium::open(const std::string& path, bool just_look) {
  path_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return strerror(errno);
  bool device = S_ISBLK(st.st_mode);
  if (!S_ISREG(st.st_mode) && !device) return "neither an image file nor a block device";
  if (just_look) {
    ro_ = true;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || fstat(fd_, &st) != 0) return strerror(errno);
    size_ = static_cast<uint64_t>(st.st_size);
    if (device && ioctl(fd_, BLKGETSIZE64, &size_) != 0) return strerror(errno);
    int logical = 0;
    if (device && ioctl(fd_, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 4096)
      unit_ = static_cast<uint32_t>(logical);
    known_ = opened_ = st;
    end_ = size_;
    return "";
  }
  // Two partitions of one disk may be two drives of one run: the image is
  // locked once, by the first of them.
  static std::set<std::pair<dev_t, ino_t>> locked;
  bool first = !locked.count({st.st_dev, st.st_ino});
  // A file without its owner's write bit is a write-protected disk, whoever
  // runs the tool. A block device (an SD card or USB stick in its reader)
  // is opened exclusively, which the kernel refuses while it has the
  // device mounted.
  int excl = device && first ? O_EXCL : 0;
  auto busy = [&st]() -> std::string {
    return mounted_device(st.st_rdev) ? "mounted by the system; unmount it first"
                                      : "in use by another program";
  };
  ro_ = (st.st_mode & S_IWUSR) == 0;
  if (!ro_) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | excl);
    if (fd_ < 0 && errno == EBUSY) return busy();
    if (fd_ < 0 && errno == ENOMEDIUM) return "no medium";
    if (fd_ < 0) ro_ = true;
  }
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | excl);
  if (fd_ < 0 && errno == EBUSY) return busy();
  if (fd_ < 0 && errno == ENOMEDIUM) return "no medium";
  if (fd_ < 0 || fstat(fd_, &st) != 0) return strerror(errno);
  size_ = static_cast<uint64_t>(st.st_size);
  if (device) {
    // A card with its lock switch on is a write-protected disk too.
    int locked_ro = 0;
    if (ioctl(fd_, BLKROGET, &locked_ro) == 0 && locked_ro) ro_ = true;
    if (ioctl(fd_, BLKGETSIZE64, &size_) != 0) return strerror(errno);
    if (size_ == 0) return "no medium";  // a card reader with no card in it
    // A partition table counts in the device's logical sectors.
    int logical = 0;
    if (ioctl(fd_, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 4096)
      unit_ = static_cast<uint32_t>(logical);
  }
  if (first) {
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return "in use by another program";
    locked.insert({st.st_dev, st.st_ino});
  }
  known_ = opened_ = st;
  end_ = size_;
  return "";
}

bool Medium::read(void* buf, size_t n, uint64_t off) const {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd_, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool Medium::write(const void* buf, size_t n, uint64_t off) {
  if (!within(n, off)) return false;
  if (int e = seam::write_fault(); e != 0) {
    errno = e;
    return false;
  }
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pwrite(fd_, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  fstat(fd_, &known_);
  if (done < n) return false;
  seam::wrote(buf, n, off);
  return true;
}

bool Medium::sync(bool promised) {
  named_ = false;
  if (!seam::flushes() && !promised) return true;
  if (int e = seam::flush_fault(); e != 0) {
    errno = e;
    return false;
  }
  if (fdatasync(fd_) != 0) return false;
  seam::flushed();
  return true;
}

bool Medium::now(struct stat* st) const { return fstat(fd_, st) == 0; }

static int64_t nanos(const struct timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool Medium::settle_times() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  // A file system keeps times to the nanosecond, the 10 ms of exFAT, or
  // whole seconds (ext4 with small inodes, FAT's 2 s), and stamps them from
  // the kernel's coarse clock, which lags the fine one by up to a tick.
  // Times with no part of a second are taken to be of a 2 s clock.
  struct timespec now, tick;
  clock_gettime(CLOCK_REALTIME, &now);
  if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) tick = {0, 10000000};
  bool whole = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  int64_t step = (whole ? 2000000000 : 10000000) + 2 * nanos(tick);
  if (nanos(now) - std::max(nanos(st.st_mtim), nanos(st.st_ctim)) >= step) return true;
  // The file system rounds the time set down to its own step, so what is
  // kept lies before any time a write can stamp from now on.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  int64_t back = nanos(st.st_mtim) - 1;
  times[1].tv_sec = static_cast<time_t>(back / 1000000000);
  times[1].tv_nsec = static_cast<long>(back % 1000000000);
  if (back < 0 || futimens(fd_, times) != 0) return false;
  struct stat after;
  if (fstat(fd_, &after) != 0 || nanos(after.st_mtim) >= nanos(st.st_mtim)) return false;
  known_ = after;
  return true;
}

void Medium::start_writeback() { sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

void Medium::sync_soon() { flusher_->ask(fd_); }

// A file moved over the image's name (a copy put back, a download) is
// another image, and what this run wrote to the one it holds would be lost
// without a word.
bool Medium::unchanged(bool look_up) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  if (look_up || !named_) {
    struct stat named;
    if (stat(path_.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
      return false;
    named_ = true;
  }
  return st.st_size == known_.st_size && st.st_mtim.tv_sec == known_.st_mtim.tv_sec &&
         st.st_mtim.tv_nsec == known_.st_mtim.tv_nsec;
}

}  // namespace dos::detail::fat
