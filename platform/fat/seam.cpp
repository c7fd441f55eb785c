// The test and bench hooks of the medium (see seam.h): the only place that
// the build options BRANCHKIT_CRASH_AT_WRITE and BRANCHKIT_NO_FLUSH reach.
#include "platform/fat/seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dos::detail::fat::seam {

#ifdef BRANCHKIT_CRASH_AT_WRITE
namespace {

// BRANCHKIT_WRITE_LOG=FILE records every write to an image and every flush
// of one, in order, for tests that rebuild the images a power cut could
// leave. A write is "W", its offset and length (8 bytes each,
// little-endian) and its bytes; a flush is "F".
void log_record(char kind, const void* buf, size_t n, uint64_t off) {
  static int fd = [] {
    const char* s = getenv("BRANCHKIT_WRITE_LOG");
    return s ? open(s, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  if (fd < 0) return;
  std::vector<char> rec(1 + (kind == 'W' ? 16 + n : 0));
  rec[0] = kind;
  if (kind == 'W') {
    for (int k = 0; k < 8; k++) {
      rec[1 + k] = static_cast<char>(off >> (8 * k));
      rec[9 + k] = static_cast<char>(uint64_t{n} >> (8 * k));
    }
    memcpy(rec.data() + 17, buf, n);
  }
  if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) _exit(98);
}

long writes_before_crash() {
  static long limit = [] {
    const char* s = getenv("BRANCHKIT_CRASH_AFTER");
    return s ? atol(s) : 0L;
  }();
  return limit;
}

long number_of(const char* name) {
  const char* s = getenv(name);
  return s ? atol(s) : 0L;
}

int fault_errno() {
  static int e = [] {
    const char* s = getenv("BRANCHKIT_FAIL_ERRNO");
    return s && strcmp(s, "ENOSPC") == 0 ? ENOSPC : EIO;
  }();
  return e;
}

}  // namespace

int write_fault() {
  static const long once = number_of("BRANCHKIT_FAIL_WRITE"),
                    from = number_of("BRANCHKIT_FAIL_FROM");
  static long count = 0;
  if (once == 0 && from == 0) return 0;
  ++count;
  return count == once || (from > 0 && count >= from) ? fault_errno() : 0;
}

int flush_fault() {
  static const long once = number_of("BRANCHKIT_FAIL_FLUSH");
  static long count = 0;
  if (once == 0) return 0;
  return ++count == once ? fault_errno() : 0;
}

void wrote(const void* buf, size_t n, uint64_t off) {
  log_record('W', buf, n, off);
  static long count = 0;
  if (writes_before_crash() > 0 && ++count == writes_before_crash()) _exit(99);
}
void flushed() { log_record('F', nullptr, 0, 0); }
#else
void wrote(const void*, size_t, uint64_t) {}
void flushed() {}
int write_fault() { return 0; }
int flush_fault() { return 0; }
#endif

#ifdef BRANCHKIT_NO_FLUSH
bool flushes() { return false; }
#else
bool flushes() { return true; }
#endif

}  // namespace dos::detail::fat::seam
