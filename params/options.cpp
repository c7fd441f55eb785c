// --help and --version, answered before the DOS command line (see options.h).
#include "params/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos.h"

int linuxoption(int argc, char** argv, const char* tool, void (*usage)(), int usagecode) {
  if (argc != 2) return -1;
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    usage();
    return usagecode;
  }
  if (strcmp(argv[1], "--version") == 0) {
    dos::printf("%s (branchkit) %s\n", tool, BRANCHKIT_VERSION);
    return 0;
  }
  return -1;
}

// True when word reads as a Unix path rather than DOS switches. A word
// that starts with '/' is switches while each '/' is followed by one switch
// character ("/C/c"); more (/tmp/x) makes it a path. Any other word is a
// path when a '/' stands inside it or at its end ("junk/", "a/b").
static bool unixpath(const char* word) {
  if (word[0] != '/') return strchr(word, '/') != nullptr;
  for (const char* p = word; *p != '\0'; p++) {
    if (*p != '/') continue;
    size_t n = strcspn(p + 1, "/");
    if (n > 1 || (n == 1 && !isalpha(static_cast<unsigned char>(p[1])) && p[1] != '?')) return true;
  }
  return false;
}

void slashhint(int argc, char** argv, const char* command) {
  for (int i = 1; i < argc; i++) {
    if (!unixpath(argv[i])) continue;
    std::string dos = argv[i];
    // A host path inside a drive is that drive's DOS path.
    std::string in_drive = dos[0] == '/' ? dos::dospath(dos) : "";
    for (char& c : dos)
      if (c == '/') c = '\\';
    if (!in_drive.empty()) dos = in_drive;
    const char* tool = strrchr(command, ' ') != nullptr ? strrchr(command, ' ') + 1 : command;
    dos::warn("%s: '/' starts a switch here; DOS paths use '\\' (%s '%s')\n", tool, command,
              dos.c_str());
    return;
  }
}
