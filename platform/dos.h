// The DOS services the utilities use: directory searches, the current drive
// and directory of each drive, allocation figures, directory creation and
// removal, file deletion, path splitting, byte streams and the console.
//
// Drives are host folders or FAT images, as the machine's drive table says
// (see machine.h). Names are 8.3 and upper case as DOS shows them; paths use
// the backslash. A utility reaches disk and console through nothing else.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/console/services.h"  // printf, puts, getch, getche, kbhit, warn
#include "platform/dosdata.h"

namespace dos {

struct SearchState;

// One found entry together with the state of its search. The state lives in
// ff_reserved; a record may be copied, and the copy goes on from the same
// place independently of the original.
struct ffblk {
  std::shared_ptr<SearchState> ff_reserved;
  uint8_t ff_attrib = 0;
  uint16_t ff_ftime = 0;  // bits 15-11 hour, 10-5 minute, 4-0 second/2
  uint16_t ff_fdate = 0;  // bits 15-9 year-1980, 8-5 month, 4-0 day
  uint64_t ff_fsize = 0;  // bytes; wide enough for today's files
  char ff_name[13] = {};  // upper-case 8.3 name, NUL-terminated
  // The entry's own long name (a host entry's name, an image entry's VFAT
  // name), NUL-terminated; "" when it has none or it is ff_name but for
  // case. For a utility that makes new entries from old names, so that a
  // long name is not lost.
  char ff_longname[256] = {};
  // The entry's own name exactly, whatever its case: a host entry's name, an
  // image entry's VFAT long name, else ff_name. Only ever a name, never a
  // path: it may hold '\\', ':' or a newline. For a utility that makes new
  // entries from old ones (fopenin), so that the name is kept as it is.
  char ff_own[256] = {};
};

// Directory search. Plain files always qualify; hidden, system and directory
// entries only when their bit is in attrib; the volume label only when
// FA_LABEL is. 0 and the first match, else -1.
int findfirst(const char* pattern, ffblk* f, int attrib);
int findnext(ffblk* f);

// The branch of the subdirectory name of the current directory (a bare
// name, as a search found it) as a walk of it would count it: every entry
// but "." of each directory in it, its own included; an entry of s bytes as
// s / cluster + 1 clusters; a subdirectory entered where its attribute byte
// is FA_DIREC exactly, down to deepest levels (name is level 1). 0 where the
// drive counted it at once (a host folder does, on threads of its own, in
// no order); -1, with nothing counted, where the caller walks it itself: a
// drive that cannot, a directory the walk could not enter or that lies
// deeper, a read that failed, or a signal that came.
struct branchcount {
  uint64_t bytes = 0;
  uint64_t clusters = 0;
};
int countbranch(const char* name, int deepest, uint64_t cluster, branchcount* c);

// Drives are numbered from 0 = A.
int getdisk();
int setdisk(int drive);  // a drive that does not exist changes nothing

int chdir(const char* path);       // 0 or -1; never changes the current drive
char* getcwd(char* buf, int len);  // "C:\WORK"; null if it does not fit
// drive 0 = current, 1 = A; "WORK" into dir, which holds MAXDIR bytes.
int getcurdir(int drive, char* dir);
void getdfree(int drive, dfree* d);  // drive 0 = current, 1 = A
void getfatd(fatinfo* f);            // the current drive

int mkdir(const char* path);
int rmdir(const char* path);
int remove(const char* path);
// Removes the file called name in the directory dir, name taken whole as
// fopenin takes it; only a file of exactly that name. 0 or -1.
int removein(const char* dir, const char* name);

// Why the last mkdir, rmdir, remove, chdir or fopen that failed did so, as
// a tool's message on standard error says it: "read-only", "hidden",
// "not empty: it holds hidden entries". "" when none failed yet.
const char* whyfailed();
// Whether the last service that failed did so because the path it would
// make or enter is longer than a DOS path may be (a walk passes over such a
// directory, as DOS could not reach it, and says so once itself).
bool failedtoolong();
// Whether the last service that failed was a mkdir of a directory that is
// there already.
bool failedexists();
// The DOS path of a host path that lies in a host drive of the machine (the
// drive whose root holds it nearest): "\JUNK" on the current drive,
// "D:\X" on another, the host's own names kept. "" where no drive holds it.
std::string dospath(const std::string& host);

// Splits a path into drive ("C:"), directory ("\OLD\"), name and extension
// (".DOC"); null pointers are allowed for parts not wanted. Returns the
// flags below for the parts found.
constexpr int WILDCARDS = 0x01;
constexpr int EXTENSION = 0x02;
constexpr int FILENAME = 0x04;
constexpr int DIRECTORY = 0x08;
constexpr int DRIVE = 0x10;
int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext);

// Byte streams on files of any drive; modes "rb", "wb", "r+b".
struct FILE;
FILE* fopen(const char* path, const char* mode);
// Opens the file called name in the directory dir (a path, "" for the
// current directory), name taken whole: never split at '\\' or ':', so a
// name found by a search (ff_own) reaches a file of exactly that name. Mode
// "wb" empties a file only where it has that name (on a drive that tells
// case apart, spelled so byte for byte), else makes it; where another entry
// answers to the name (an alias, a case twin) it fails.
FILE* fopenin(const char* dir, const char* name, const char* mode);
inline int fgetc(FILE* f);
inline int fputc(int c, FILE* f);
size_t fread(void* buf, size_t size, size_t n, FILE* f);
size_t fwrite(const void* buf, size_t size, size_t n, FILE* f);
int fseek(FILE* f, long long offset, int whence);  // SEEK_SET, SEEK_CUR, SEEK_END
long long ftell(FILE* f);
int fflush(FILE* f);
int fcommit(FILE* f);  // flush and commit the file to the medium
// fcommit, and the file on the medium when it returns, also where commits
// share a later flush (an image). 0 or EOF.
int fsync(FILE* f);
// The bytes the file holds on its disk: its size up to the end of the
// cluster or block it ends in, which an overwrite reaches without taking
// more room. From then on, writing there leaves the file's length as it is
// on an image; a host file grows, for fchsize to cut back. -1 on error.
long long fextent(FILE* f);
// Cuts the file back to size bytes (chsize), no more than it has; the
// position stays. 0 or -1.
int fchsize(FILE* f, long long size);
// Gives the file to the host owner, group and permission bits of the file
// from (the owner and group as far as the user may give them, as mv does),
// the owner's write bit added, as a copy is a new file that is never
// read-only: a 0600 file's copy is 0600, a 0755 one's 0755. Where either lies on a drive that
// keeps no such bits (a FAT image) nothing changes. 0 or -1.
int fcopymode(FILE* to, FILE* from);
// Copies the rest of from into to, from their positions on, in large
// blocks (copy_file_range between host files, cluster runs on an image):
// what fgetc and fputc to the end of from would give. The bytes copied, or
// -1 when reading or writing failed (ferror then tells which).
long long fcopy(FILE* to, FILE* from);
// Gives the file to the modification time of the file from when to is
// closed, after its last byte: a moved file keeps its date. 0 or -1.
int fkeeptime(FILE* to, FILE* from);
inline int feof(FILE* f);
inline int ferror(FILE* f);
int fclose(FILE* f);  // 0, or EOF when a buffered write or the close failed

// The stream record. Byte-at-a-time reads and writes are inline and touch
// only the buffer while it holds bytes read ahead (reading) or room
// (writing); the rest is in services/streams.cpp. Reading and writing keep pointers of
// their own, and the buffer's bytes are char8_t, which no other object is
// read through: the compiler can then keep them in registers across a
// loop of fgetc and fputc on two streams.
namespace detail {
class Stream;
int fill_getc(FILE* f);
int flush_putc(int c, FILE* f);
}  // namespace detail

struct FILE {
  detail::Stream* stream = nullptr;
  char8_t* buf = nullptr;
  uint64_t pos = 0;  // file position of buf[0]
  // Reading: the bytes read ahead not yet taken, else rnext == rend.
  char8_t* rnext = nullptr;
  char8_t* rend = nullptr;
  // Writing without an error: the room left, else wnext == wend. The bytes
  // from buf to wnext are not written yet.
  char8_t* wnext = nullptr;
  char8_t* wend = nullptr;
  bool can_read = false;
  bool can_write = false;
  bool writing = false;
  bool eof = false;
  bool error = false;
  bool keep_time = false;  // fkeeptime: time is set when the file closes
  int64_t time_sec = 0;
  int64_t time_nsec = 0;
  uint16_t time_date = 0;
  uint16_t time_time = 0;
};

inline int fgetc(FILE* f) {
  if (f->rnext != f->rend) [[likely]]
    return static_cast<unsigned char>(*f->rnext++);
  return detail::fill_getc(f);
}

inline int fputc(int c, FILE* f) {
  if (f->wnext != f->wend) [[likely]] {
    *f->wnext++ = static_cast<char8_t>(c);
    return static_cast<unsigned char>(c);
  }
  return detail::flush_putc(c, f);
}

inline int feof(FILE* f) { return f->eof ? 1 : 0; }
inline int ferror(FILE* f) { return f->error ? 1 : 0; }

}  // namespace dos
