// Byte streams: files opened by path or by a name in a directory, read and
// written through a buffer, committed, copied and closed.
#include "platform/dos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/drive.h"
#include "platform/machine.h"
#include "platform/names.h"
#include "platform/services/paths.h"

namespace dos {

using namespace services;

namespace {

// Size of a stream's one buffer, which serves reading or writing but not both at once. Either way
// pos is the file offset of buf[0], and rnext or wnext marks how far the caller has got.
constexpr size_t BUFSIZE = 65536;

// Sets wend to wnext so that the buffer counts as full; start_writing refuses the stream while
// error is set.
void set_error(FILE* f) {
  f->error = true;
  f->wend = f->wnext;
}

size_t held(const FILE* f) { return f->writing ? static_cast<size_t>(f->wnext - f->buf) : 0; }

// The buffer of the stream closed last, kept for the next one: a tool that
// opens one file after another allocates one buffer for the whole run. It
// has no destructor, so a stream closed as the program ends still finds it.
char8_t* spare = nullptr;

char8_t* take_buffer() {
  char8_t* buf = spare != nullptr ? spare : new char8_t[BUFSIZE];
  spare = nullptr;
  return buf;
}

// Keeps at most one spare: of two streams closed in a row with no spare held, the first leaves its
// buffer here and the second's is freed.
void give_buffer(char8_t* buf) {
  if (spare == nullptr)
    spare = buf;
  else
    delete[] buf;
}

// Long work stops when asked: once an ending signal has come, no more of
// a file is written (its clearing or copy then fails, and the tool keeps
// what it must), and the run ends at its next safe point.
bool interrupted(FILE* f) {
  if (!detail::caught) return false;
  errno = EINTR;
  drive_refused();
  set_error(f);
  return true;
}

bool flush_writes(FILE* f) {
  size_t n = held(f);
  if (n == 0) return true;
  if (interrupted(f)) return false;
  detail::before_change();
  errno = 0;
  long w = f->stream->write(f->pos, f->buf, n);
  f->pos += w > 0 ? static_cast<uint64_t>(w) : 0;
  detail::progress.written += w > 0 ? static_cast<uint64_t>(w) : 0;
  f->wnext = f->buf;
  if (w == static_cast<long>(n)) return true;
  if (errno == 0 && w >= 0) errno = ENOSPC;  // a write cut short: no room for the rest
  drive_refused();
  set_error(f);
  return false;
}

// Leaves the buffer empty at the logical position, neither reading nor
// writing.
bool settle(FILE* f) {
  bool ok = true;
  // Bytes read ahead but not consumed are given up: with 65536 in the buffer and 10 taken, pos
  // grows by 10, and a later read fetches the others again.
  if (f->writing)
    ok = flush_writes(f);
  else
    f->pos += static_cast<uint64_t>(f->rnext - f->buf);
  f->rnext = f->rend = f->wnext = f->wend = f->buf;
  f->writing = false;
  return ok;
}

// Turns the buffer over to writing; false if the stream cannot be written.
bool start_writing(FILE* f) {
  if (!f->can_write || f->error) return false;
  if (!f->writing) {
    // The result can be passed over: with writing false, settle only moves pos and cannot fail.
    settle(f);
    f->writing = true;
    f->wend = f->buf + BUFSIZE;
  }
  return true;
}

}  // namespace

namespace {

// Opens entry t.index of t.dir, or makes t.name there where t.index is -1
// and the mode makes files.
FILE* open_target(Target& t, const std::string& m, bool verbatim = false) {
  std::unique_ptr<detail::Stream> s;
  detail::Drive* drive = detail::drive_of(t.drive);
  errno = 0;
  if (t.index >= 0) {
    const Entry& e = t.dir->entries[static_cast<size_t>(t.index)];
    if (e.attrib & (FA_DIREC | FA_LABEL)) {
      refuse(e.attrib & FA_DIREC ? "a directory" : "the volume label");
      return nullptr;
    }
    if (m != "rb" && (e.attrib & FA_RDONLY)) {
      refuse("read-only");
      return nullptr;
    }
    detail::OpenMode om = m == "rb"   ? detail::OpenMode::read
                          : m == "wb" ? detail::OpenMode::truncate
                                      : detail::OpenMode::update;
    s = drive->open_file(*t.dir, static_cast<size_t>(t.index), om);
  } else if (m != "wb") {
    refuse("no such file");
    return nullptr;
  } else if (!drive->case_twins() && device_name(t.name)) {
    refuse("a DOS device name, which no file on a FAT disk may have");
    return nullptr;
  } else if (!may_make(*t.dir, t.name, verbatim)) {
    refuse(any_folded(*t.dir, t.name) ? "another entry has that name in another case"
                                      : "not a name that can be made here");
    return nullptr;
  } else {
    s = drive->create_file(*t.dir, t.name.c_str());
  }
  if (!s) {
    drive_refused();
    return nullptr;
  }
  FILE* f = new FILE;
  f->stream = s.release();
  f->buf = take_buffer();
  f->rnext = f->rend = f->wnext = f->wend = f->buf;
  f->can_read = m != "wb";
  f->can_write = m != "rb";
  return f;
}

bool known_mode(const std::string& m) { return m == "rb" || m == "wb" || m == "r+b" || m == "rb+"; }

}  // namespace

FILE* fopen(const char* path, const char* mode) {
  std::string m = mode;
  if (!known_mode(m)) return nullptr;
  if (m == "wb") detail::before_change();  // it makes or truncates a file
  Target t;
  if (!target(path, &t)) {
    refuse("no such directory");
    return nullptr;
  }
  return open_target(t, m);
}

// Hands name to the look-up whole, as one component, where fopen takes a full path apart.
FILE* fopenin(const char* dir, const char* name, const char* mode) {
  std::string m = mode;
  if (!known_mode(m) || name[0] == '\0') return nullptr;
  if (m == "wb") detail::before_change();
  Path p;
  if (!parse(dir, &p)) return nullptr;
  Target t;
  t.drive = p.drive;
  t.dir = walk(p, p.parts.size());
  if (!t.dir) return nullptr;
  t.name = name;
  t.index = lookup(*t.dir, t.name);
  if (m == "wb" && t.index >= 0) {
    // Emptied only where it is the file of that name: on a drive that tells
    // case apart, the one spelled so.
    const Entry& e = t.dir->entries[static_cast<size_t>(t.index)];
    if (!named_so(detail::drive_of(t.drive), e, name)) {
      refuse(std::string("another entry answers to that name (") + e.name + ")");
      return nullptr;
    }
  }
  return open_target(t, m, detail::drive_of(t.drive)->case_twins());
}

// Returns whole items only, though the position moves past every byte taken: 10 bytes left and
// items of 4 give 2, with all 10 consumed.
size_t fread(void* out, size_t size, size_t n, FILE* f) {
  if (!f->can_read || size == 0) return 0;
  if (f->writing && !settle(f)) return 0;
  size_t want = 0, got = 0;
  if (__builtin_mul_overflow(size, n, &want)) {
    set_error(f);
    return 0;
  }
  auto* dst = static_cast<unsigned char*>(out);
  while (got < want) {
    // The used-up buffer is added to pos before the refill, which keeps pos at the offset of
    // buf[0]. A short read just takes another turn of the loop; a read of 0 bytes sets eof.
    if (f->rnext == f->rend) {
      f->pos += static_cast<uint64_t>(f->rend - f->buf);
      f->rnext = f->rend = f->buf;
      detail::console_tick();
      long r = f->stream->read(f->pos, f->buf, BUFSIZE);
      if (r < 0) {
        set_error(f);
        break;
      }
      if (r == 0) {
        f->eof = true;
        break;
      }
      f->rend = f->buf + r;
    }
    size_t k = std::min(want - got, static_cast<size_t>(f->rend - f->rnext));
    std::memcpy(dst + got, f->rnext, k);
    f->rnext += k;
    got += k;
  }
  return got / size;
}

namespace detail {

// Going through unsigned char keeps the byte 0xFF, returned as 255, apart from EOF.
int fill_getc(FILE* f) {
  unsigned char c;
  return fread(&c, 1, 1, f) == 1 ? c : EOF;
}

int flush_putc(int c, FILE* f) {
  if (!start_writing(f)) return EOF;
  // A flush that succeeds puts wnext back at buf and leaves wend at the buffer's end, so there is
  // room for the byte.
  if (f->wnext == f->wend && !flush_writes(f)) return EOF;
  *f->wnext++ = static_cast<char8_t>(c);
  return static_cast<unsigned char>(c);
}

}  // namespace detail

size_t fwrite(const void* data, size_t size, size_t n, FILE* f) {
  if (size == 0 || !start_writing(f)) return 0;
  size_t want = 0;
  if (__builtin_mul_overflow(size, n, &want)) {
    set_error(f);
    return 0;
  }
  const auto* src = static_cast<const unsigned char*>(data);
  // With 60000 bytes held, 10000 more do not fit: the held ones are flushed and the new ones
  // buffered. A block of BUFSIZE or more goes straight to the stream, after the flush so that the
  // order is kept.
  if (held(f) + want > BUFSIZE) {
    if (!flush_writes(f)) return 0;
    if (want >= BUFSIZE) {
      detail::before_change();
      long w = f->stream->write(f->pos, src, want);
      size_t done = w > 0 ? static_cast<size_t>(w) : 0;
      f->pos += done;
      detail::progress.written += done;
      if (done < want) set_error(f);
      return done / size;
    }
  }
  std::memcpy(f->wnext, src, want);
  f->wnext += want;
  // The bytes may only be held so far; a write that fails later shows at the next flush or at
  // fclose.
  return n;
}

int fseek(FILE* f, long long offset, int whence) {
  // Settling first makes SEEK_CUR count from the logical position and lets size() take in bytes
  // that were still held.
  if (!settle(f)) return -1;
  long long base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<long long>(f->pos)
                                        : static_cast<long long>(f->stream->size());
  if (base + offset < 0) return -1;
  f->pos = static_cast<uint64_t>(base + offset);
  f->eof = false;
  return 0;
}

long long ftell(FILE* f) {
  const char8_t* at = f->writing ? f->wnext : f->rnext;
  return static_cast<long long>(f->pos + static_cast<uint64_t>(at - f->buf));
}

int fflush(FILE* f) { return flush_writes(f) ? 0 : EOF; }

int fcommit(FILE* f) {
  if (!flush_writes(f)) return EOF;
  return f->stream->sync() == 0 ? 0 : EOF;
}

int fsync(FILE* f) {
  if (!flush_writes(f)) return EOF;
  return f->stream->sync_now() == 0 ? 0 : EOF;
}

long long fextent(FILE* f) {
  if (!settle(f)) return -1;
  f->stream->keep_size();
  return static_cast<long long>(f->stream->held());
}

// The file is cut back even where what its buffer held could not be
// written (a failed or interrupted overwrite): it is never left longer.
int fchsize(FILE* f, long long size) {
  if (size < 0) return -1;
  bool flushed = settle(f);
  detail::before_change();
  return f->stream->cut_to(static_cast<uint64_t>(size)) == 0 && flushed ? 0 : -1;
}

int fcopymode(FILE* to, FILE* from) {
  detail::before_change();
  int bits = from->stream->permissions();
  if (bits < 0 || to->stream->permissions() < 0) return 0;
  // The owner and group first, as a change of owner may clear the set-id
  // bits that the mode then sets.
  uint32_t uid = 0, gid = 0;
  if (from->stream->owner(&uid, &gid)) to->stream->set_owner(uid, gid);
  return to->stream->set_permissions(bits | S_IWUSR);
}

long long fcopy(FILE* to, FILE* from) {
  if (!from->can_read || !start_writing(to)) return -1;
  if (!flush_writes(to) || (from->writing && !settle(from))) return -1;
  // The bytes read ahead in from's buffer go first.
  long long total = 0;
  if (from->rnext != from->rend) {
    size_t n = static_cast<size_t>(from->rend - from->rnext);
    if (fwrite(from->rnext, 1, n, to) != n || !flush_writes(to)) return -1;
    from->rnext = from->rend;
    total += static_cast<long long>(n);
  }
  settle(from);
  uint64_t size = from->stream->size();
  uint64_t left = size > from->pos ? size - from->pos : 0;
  detail::before_change();
  // In pieces of 16 MiB, so that a signal stops a long copy soon.
  constexpr uint64_t kPiece = uint64_t{16} << 20;
  long long r = 0;
  while (left > 0) {
    if (interrupted(to)) return -1;
    errno = 0;
    r = to->stream->copy_from(*from->stream, from->pos, to->pos, std::min(left, kPiece));
    if (r < 0) break;
    from->pos += static_cast<uint64_t>(r);
    to->pos += static_cast<uint64_t>(r);
    detail::progress.written += static_cast<uint64_t>(r);
    detail::console_tick();
    total += r;
    if (static_cast<uint64_t>(r) < std::min(left, kPiece)) break;  // the source's end
    left -= static_cast<uint64_t>(r);
  }
  if (r >= 0) {
    from->eof = true;
    return total;
  }
  if (r == -1) {
    drive_refused();
    set_error(to);
    return -1;
  }
  // Through the buffer of from, a block at a time.
  for (;;) {
    long got = from->stream->read(from->pos, from->buf, BUFSIZE);
    if (got < 0) {
      set_error(from);
      return -1;
    }
    if (got == 0) break;
    from->pos += static_cast<uint64_t>(got);
    size_t n = static_cast<size_t>(got);
    if (fwrite(from->buf, 1, n, to) != n || !flush_writes(to)) return -1;
    total += got;
    detail::console_tick();
  }
  from->eof = true;
  return total;
}

int fkeeptime(FILE* to, FILE* from) {
  detail::Stream::Time t;
  if (from->stream->mtime(&t) != 0) return -1;
  // Only noted here and applied by fclose, after the last flush, as later writes would change the
  // time again.
  to->keep_time = true;
  to->time_sec = t.sec;
  to->time_nsec = t.nsec;
  to->time_date = t.date;
  to->time_time = t.time;
  return 0;
}

int fclose(FILE* f) {
  // An error from any earlier call, a failed read included, makes the close report EOF and leaves
  // the kept time unset.
  bool ok = flush_writes(f) && !f->error;
  if (f->keep_time && ok) {
    detail::Stream::Time t;
    t.sec = f->time_sec;
    t.nsec = f->time_nsec;
    t.date = f->time_date;
    t.time = f->time_time;
    ok = f->stream->set_mtime(t) == 0;
  }
  // close() stands first so that it runs even when ok is already false.
  ok = f->stream->close() == 0 && ok;
  delete f->stream;
  give_buffer(f->buf);
  delete f;
  return ok ? 0 : EOF;
}

}  // namespace dos
