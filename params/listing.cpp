// The listing line and the walk's shared pieces (see listing.h): the name
// split, the dates and times, the path below the start, the full file line.
#include "params/listing.h"

#include <errno.h>

#include <cstring>

void splitname(const char* ffname, char* name, char* ext) {
  // Copies at most eight characters, but seeks the first dot in the whole name: "A.TAR.GZ" gives
  // "A" and "TAR".
  int i = 0;
  while (ffname[i] != '\0' && ffname[i] != '.' && i < 8) {
    name[i] = ffname[i];
    i++;
  }
  name[i] = '\0';
  ext[0] = '\0';
  const char* dot = strchr(ffname, '.');
  if (dot == nullptr) return;  // no extension
  int k = 0;
  while (dot[1 + k] != '\0' && k < 3) {
    ext[k] = dot[1 + k];
    k++;
  }
  ext[k] = '\0';
}

void linetime(unsigned ftime, int* hours, int* minutes, char* ampm) {
  // 0x68A0 unpacks to hour 13, minute 5, given as 1, 5 and 'P'; hour 0 becomes 12 with 'A'.
  int h = (ftime >> 11) & 0x1F;
  *minutes = (ftime >> 5) & 0x3F;
  *ampm = h < 12 ? 'A' : 'P';
  if (h > 12)
    *hours = h - 12;
  else if (h == 0)
    *hours = 12;
  else
    *hours = h;
}

// The year field counts from 1980: 46 gives 126 % 100 = 26.
void linedate(unsigned fdate, int* month, int* day, int* year) {
  *day = fdate & 0x1F;
  *month = (fdate >> 5) & 0x0F;
  *year = (80 + ((fdate >> 9) & 0x7F)) % 100;
}

void linepath(const dos::ffblk* s, int depth, char* path) {
  // A walk never stands deeper than a DOS path allows, so the path fits;
  // the copy stops at the buffer's end all the same.
  const size_t size = sizeof(LISTLINE::path);
  size_t len = 0;
  path[0] = '\0';
  for (int i = 0; i < depth; i++) {
    size_t n = strlen(s[i].ff_name);
    // Only whole names are added, and each copy of n + 1 bytes brings the terminator, so path is
    // complete wherever the loop stops.
    if (len + 1 + n >= size) break;
    path[len++] = '\\';
    memcpy(path + len, s[i].ff_name, n + 1);
    len += n;
  }
}

int makeline(const dos::ffblk* f, const dos::ffblk* s, int depth, LISTLINE* l) {
  // Returns before l is filled, so after a 0 its fields must not be used.
  if (f->ff_name[0] == '.') return 0;
  splitname(f->ff_name, l->name, l->ext);
  linetime(f->ff_ftime, &l->hours, &l->minutes, &l->ampm);
  linedate(f->ff_fdate, &l->month, &l->day, &l->year);
  linepath(s, depth, l->path);
  return 1;
}

// Text left-justified in at least width characters.
static char* put_text(char* p, const char* s, size_t width) {
  size_t n = strlen(s);
  memcpy(p, s, n);
  for (; n < width; n++) p[n] = ' ';
  return p + n;
}

// A number right-justified in at least width characters, padded with pad.
static char* put_number(char* p, unsigned long long v, int width, char pad) {
  char digits[24];
  int n = 0;
  // Runs at least once, so zero still gives a digit; digits are gathered lowest first and copied
  // out in reverse.
  do digits[n++] = static_cast<char>('0' + v % 10);
  while ((v /= 10) != 0);
  for (int k = n; k < width; k++) *p++ = pad;
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Formats the line as "\n%-8s %-3s %7llu %02d-%02d-%02d %2d:%02d%c %-s"
// would, by hand: a walk prints one for every file it lists, and the
// general formatter costs more than the rest of the line's work.
void printfileline(const dos::ffblk* f, const LISTLINE* l) {
  // put_number takes unsigned values, so a negative field is left to the general formatter.
  if (l->month < 0 || l->day < 0 || l->year < 0 || l->hours < 0 || l->minutes < 0) {
    dos::printf("\n%-8s %-3s %7llu %02d-%02d-%02d %2d:%02d%c %-s", l->name, l->ext,
                static_cast<unsigned long long>(f->ff_fsize), l->month, l->day, l->year, l->hours,
                l->minutes, l->ampm, l->path);
    return;
  }
  char line[1 + sizeof l->name + 1 + sizeof l->ext + 1 + 24 + 5 * 12 + 4 + sizeof l->path];
  char* p = line;
  *p++ = '\n';
  p = put_text(p, l->name, 8);
  *p++ = ' ';
  p = put_text(p, l->ext, 3);
  *p++ = ' ';
  p = put_number(p, static_cast<unsigned long long>(f->ff_fsize), 7, ' ');
  *p++ = ' ';
  p = put_number(p, static_cast<unsigned>(l->month), 2, '0');
  *p++ = '-';
  p = put_number(p, static_cast<unsigned>(l->day), 2, '0');
  *p++ = '-';
  p = put_number(p, static_cast<unsigned>(l->year), 2, '0');
  *p++ = ' ';
  p = put_number(p, static_cast<unsigned>(l->hours), 2, ' ');
  *p++ = ':';
  p = put_number(p, static_cast<unsigned>(l->minutes), 2, '0');
  *p++ = l->ampm;
  *p++ = ' ';
  p = put_text(p, l->path, 0);
  *p = '\0';
  dos::printf("%s", line);
}

int nextsubdir(dos::ffblk* s, int depth, int forward) {
  int st = 0;
  int newdir = 1;
  s[depth].ff_attrib = 0;
  while (st == 0 && s[depth].ff_attrib != dos::FA_DIREC) {
    if (forward && newdir) {
      // Directories alone: the files among "*." are passed over unread.
      st = dos::findfirst("*.", &s[depth], dos::FA_DIREC | dos::FA_DIRONLY);
      newdir = 0;
    } else {
      st = dos::findnext(&s[depth]);
    }
    if (s[depth].ff_name[0] == '.') s[depth].ff_attrib = 0;
    if (st == 0 && s[depth].ff_attrib == dos::FA_DIREC && depth + 1 >= MAXLEVELS) {
      toodeep(s[depth].ff_name);
      s[depth].ff_attrib = 0;
    }
    if (st == 0 && s[depth].ff_attrib == dos::FA_DIREC && dos::chdir(s[depth].ff_name) != 0) {
      // (One too deep for a DOS path is passed over as DOS passes it, and
      // said once by the services.)
      if (!dos::failedtoolong()) cannotenter(s[depth].ff_name);
      s[depth].ff_attrib = 0;
    }
  }
  return st;
}

void walkon(dos::ffblk* s, int* depth, int* forward) {
  // Going up leaves the parent's record as it was, so its search resumes with findnext.
  if (nextsubdir(s, *depth, *forward) != 0) {
    if (*depth > 0) dos::chdir("..");
    (*depth)--;
    *forward = 0;
  } else {
    (*depth)++;
    *forward = 1;
  }
}

// The length of the UTF-8 sequence at s and the character it holds (*c);
// 0 where the bytes there are no UTF-8 (a stray byte, a sequence cut
// short, one too long for its character, a surrogate).
static int utf8_at(const unsigned char* s, uint32_t* c) {
  if (s[0] < 0x80) {
    *c = s[0];
    return 1;
  }
  int n = s[0] >= 0xF0 && s[0] <= 0xF4 ? 4 : s[0] >= 0xE0 ? 3 : s[0] >= 0xC2 && s[0] < 0xE0 ? 2 : 0;
  if (n == 0) return 0;
  uint32_t v = s[0] & (0x3F >> (n - 1));
  for (int k = 1; k < n; k++) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    v = v << 6 | (s[k] & 0x3F);
  }
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *c = v;
  return n;
}

// Characters that would make a shown name pass for another: the controls
// of C0 and C1 and DEL, and those that turn the direction of the text.
static bool hidden_char(uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

const char* ownname(const dos::ffblk* f) {
  // Each byte of the name takes at most four characters here: a stray one
  // as \xHH, a control of two bytes or a direction mark of three as \uHHHH.
  static char text[4 + 4 * sizeof f->ff_longname];
  if (f->ff_longname[0] == '\0') return "";
  static const char hex[] = "0123456789abcdef";
  char* p = text;
  *p++ = ' ';
  *p++ = ' ';
  *p++ = '"';
  const auto* s = reinterpret_cast<const unsigned char*>(f->ff_longname);
  while (*s != '\0') {
    uint32_t c = 0;
    int n = utf8_at(s, &c);
    const char* esc = n == 0      ? nullptr
                      : c == '\n' ? "\\n"
                      : c == '\t' ? "\\t"
                      : c == '\r' ? "\\r"
                      : c == '"'  ? "\\\""
                      : c == '\\' ? "\\\\"
                                  : nullptr;
    if (esc != nullptr) {
      *p++ = esc[0];
      *p++ = esc[1];
    } else if (n == 0 || (c < 0x80 && hidden_char(c))) {
      *p++ = '\\';
      *p++ = 'x';
      *p++ = hex[s[0] >> 4];
      *p++ = hex[s[0] & 15];
      n = 1;
    } else if (hidden_char(c)) {
      *p++ = '\\';
      *p++ = 'u';
      for (int shift = 12; shift >= 0; shift -= 4) *p++ = hex[(c >> shift) & 15];
    } else {
      for (int k = 0; k < n; k++) *p++ = static_cast<char>(s[k]);
    }
    s += n;
  }
  *p++ = '"';
  *p = '\0';
  return text;
}

unsigned unentered = 0;

void cannotenter(const char* name) {
  unentered++;
  char where[dos::MAXPATH] = "";
  dos::getcwd(where, sizeof where);
  dos::warn("%s: cannot enter %s%s%s: %s\n", program_invocation_short_name, where,
            strlen(where) > 3 ? "\\" : "", name, dos::whyfailed());
}

void toodeep(const char* name) {
  static int told = 0;
  if (told) return;
  told = 1;
  char where[dos::MAXPATH] = "";
  dos::getcwd(where, sizeof where);
  // A root such as "C:\" already ends in a backslash, so only longer paths get one before name.
  dos::warn(
      "%s: directories more than %d levels below the start were passed over (the first: "
      "%s%s%s)\n",
      program_invocation_short_name, MAXLEVELS - 1, where, strlen(where) > 3 ? "\\" : "", name);
}
