/*
 * Turns found directory entries into listing lines and steps a depth-first walk through
 * subdirectories. makeline fills a LISTLINE from an entry and the walk's stack; printfileline
 * builds the text in one buffer and prints it. walkon turns nextsubdir's answer into a new depth
 * and direction. The stack and the current directory must move together: s[0] to s[depth-1] name
 * the directories entered, while s[depth] holds the search still open at the current level.
 */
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
  // Clears the directory bit left by the last descent, which would otherwise end the loop at once,
  // with st 0 and no directory entered.
  s[depth].ff_attrib = 0;
  while (st == 0 && s[depth].ff_attrib != dos::FA_DIREC) {
    if (forward && newdir) {
      st = dos::findfirst("*.", &s[depth], dos::FA_DIREC);
      newdir = 0;
    } else {
      st = dos::findnext(&s[depth]);
    }
    if (s[depth].ff_name[0] == '.') s[depth].ff_attrib = 0;
    // From depth 31 a descent would need s[32], past the stack's end.
    if (st == 0 && s[depth].ff_attrib == dos::FA_DIREC && depth + 1 >= MAXLEVELS) {
      toodeep(s[depth].ff_name);
      s[depth].ff_attrib = 0;
    }
    // Entering is the last test; a cleared attribute keeps the loop searching after a refusal.
    if (st == 0 && s[depth].ff_attrib == dos::FA_DIREC && dos::chdir(s[depth].ff_name) != 0)
      s[depth].ff_attrib = 0;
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

const char* ownname(const dos::ffblk* f) {
  // Four bytes for blanks and quotes, then up to four per character, as in \x1b; the name's own
  // terminator leaves room for the final zero.
  static char text[4 + 4 * sizeof f->ff_longname];
  if (f->ff_longname[0] == '\0') return "";
  char* p = text;
  *p++ = ' ';
  *p++ = ' ';
  *p++ = '"';
  for (const char* s = f->ff_longname; *s != '\0'; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    const char* esc = c == '\n'   ? "\\n"
                      : c == '\t' ? "\\t"
                      : c == '\r' ? "\\r"
                      : c == '"'  ? "\\\""
                                  : nullptr;
    if (esc != nullptr) {
      *p++ = esc[0];
      *p++ = esc[1];
    } else if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789abcdef";
      *p++ = '\\';
      *p++ = 'x';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  *p++ = '"';
  *p = '\0';
  return text;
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
