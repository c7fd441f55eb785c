#include "params/listing.h"

#include <cstring>

void splitname(const char* ffname, char* name, char* ext) {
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
    if (len + 1 + n >= size) break;
    path[len++] = '\\';
    memcpy(path + len, s[i].ff_name, n + 1);
    len += n;
  }
}

int makeline(const dos::ffblk* f, const dos::ffblk* s, int depth, LISTLINE* l) {
  if (f->ff_name[0] == '.') return 0;
  splitname(f->ff_name, l->name, l->ext);
  linetime(f->ff_ftime, &l->hours, &l->minutes, &l->ampm);
  linedate(f->ff_fdate, &l->month, &l->day, &l->year);
  linepath(s, depth, l->path);
  return 1;
}

void printfileline(const dos::ffblk* f, const LISTLINE* l) {
  dos::printf("\n%-8s %-3s %7llu %02d-%02d-%02d %2d:%02d%c %-s", l->name, l->ext,
              static_cast<unsigned long long>(f->ff_fsize), l->month, l->day, l->year, l->hours,
              l->minutes, l->ampm, l->path);
}

int nextsubdir(dos::ffblk* s, int depth, int forward) {
  int st = 0;
  int newdir = 1;
  s[depth].ff_attrib = 0;
  while (st == 0 && s[depth].ff_attrib != dos::FA_DIREC) {
    if (forward && newdir) {
      st = dos::findfirst("*.", &s[depth], dos::FA_DIREC);
      newdir = 0;
    } else {
      st = dos::findnext(&s[depth]);
    }
    if (s[depth].ff_name[0] == '.') s[depth].ff_attrib = 0;
    if (st == 0 && s[depth].ff_attrib == dos::FA_DIREC &&
        (depth + 1 >= MAXLEVELS || dos::chdir(s[depth].ff_name) != 0))
      s[depth].ff_attrib = 0;
  }
  return st;
}

void walkon(dos::ffblk* s, int* depth, int* forward) {
  if (nextsubdir(s, *depth, *forward) != 0) {
    if (*depth > 0) dos::chdir("..");
    (*depth)--;
    *forward = 0;
  } else {
    (*depth)++;
    *forward = 1;
  }
}
