// The command-line argument library (see params.h): filespecs apart from
// switches, the switches counted, malformed switch syntax told.
#include "params/params.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

const char switchvalues[NSWITCHES] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I',
                                      'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R',
                                      'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', '?'};

int validswitch(char s) {
  if (s >= 'a' && s <= 'z') s = static_cast<char>(s - 'a' + 'A');
  for (int i = 0; i < NSWITCHES; i++)
    if (switchvalues[i] == s) return i;
  return -1;
}

// A DOS command line of 127 characters cannot pass these limits; a Linux one
// can, so the counters stop at their maximum instead of wrapping negative.
static void countswitch(int8_t& c) {
  if (c < INT8_MAX) c++;
}
static void counterror(ARGS* p) {
  if (p->error < INT16_MAX) p->error++;
}

// Counts one switch group: s starts with its slash.
void processswitches(ARGS* p, const char* s) {
  for (size_t k = 1; s[k] != '\0'; k++) {
    if (s[k] == '/') {
      if (s[k - 1] == '/') counterror(p);
      continue;
    }
    int i = validswitch(s[k]);
    if (i >= 0)
      countswitch(p->switches[i]);
    else
      counterror(p);
  }
  size_t len = strlen(s);
  if (s[len - 1] == '/') counterror(p);
}

// Stores a copy of the first len characters of word as the next filespec.
// A copy that cannot be allocated is not stored, as if the word had not
// been a filespec; the record stays whole.
static void storespec(ARGS* p, const char* word, size_t len) {
  int n = totalspecs(p);
  if (n >= MAXSPECS) return;
  char* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) return;
  memcpy(copy, word, len);
  copy[len] = '\0';
  p->specs[n] = copy;
}

// The utilities keep their record until the program ends and never release
// it; holding the latest one here keeps it reachable for leak checkers.
static ARGS* latest;

ARGS* getargs(int argc, char** argv) {
  if (argc <= 1) return nullptr;
  ARGS* p = static_cast<ARGS*>(malloc(sizeof(ARGS)));
  if (p == nullptr) return nullptr;
  for (char*& spec : p->specs) spec = nullptr;
  for (int8_t& count : p->switches) count = 0;
  p->error = 0;
  for (int i = 1; i < argc; i++) {
    const char* word = argv[i];
    if (word[0] == '/') {
      processswitches(p, word);
      continue;
    }
    const char* slash = strchr(word, '/');
    if (slash == nullptr) {
      storespec(p, word, strlen(word));
    } else {
      storespec(p, word, static_cast<size_t>(slash - word));
      processswitches(p, slash);
    }
  }
  latest = p;
  return p;
}

int totalspecs(const ARGS* p) {
  int n = 0;
  while (n < MAXSPECS && p->specs[n] != nullptr) n++;
  return n;
}

char* getspec(const ARGS* p, int n) {
  if (n < 0 || n >= MAXSPECS) return nullptr;
  return p->specs[n];
}

int argserror(const ARGS* p) { return p->error; }

void freeargs(ARGS* p) {
  if (p == latest) latest = nullptr;
  for (char* spec : p->specs) free(spec);
  free(p);
}

int validswitches(const ARGS* p, const char* list) {
  bool allowed[NSWITCHES] = {};
  for (const char* c = list; *c != '\0'; c++) {
    int i = validswitch(*c);
    if (i >= 0) allowed[i] = true;
  }
  for (int i = 0; i < NSWITCHES; i++)
    if (p->switches[i] > 0 && !allowed[i]) return 0;
  return 1;
}

int ismulti(const ARGS* p, const char* list) {
  for (const char* c = list; *c != '\0'; c++) {
    int i = validswitch(*c);
    if (i >= 0 && p->switches[i] > 1) return 1;
  }
  return 0;
}

int switchset(const ARGS* p, const char* list) {
  if (*list == '\0') return 0;
  for (const char* c = list; *c != '\0'; c++) {
    int i = validswitch(*c);
    if (i < 0 || p->switches[i] == 0) return 0;
  }
  return 1;
}

int validparams(const ARGS* p, const char* validlist, int minspecs, int maxspecs, int allowmulti,
                int error) {
  if (p == nullptr) return 0;
  if (error != 0 && p->error != 0) return 0;
  int n = totalspecs(p);
  if (n < minspecs) return 0;
  if (n > maxspecs) return 0;
  if (validswitches(p, validlist) == 0) return 0;
  if (allowmulti == 0 && ismulti(p, validlist) == 1) return 0;
  return 1;
}
