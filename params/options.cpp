#include "params/options.h"

#include <cstring>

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
