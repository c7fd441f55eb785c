// The suite's one executable. Started by the name of a utility (the links
// roster, sweep, ... that the install and the build tree put beside it) it
// is that utility; by any other name it is the companion command.
#include <cstring>

#include "branchkit/utilities.h"
#include "platform/dos.h"

#define X(u) int u##_main(int argc, char** argv);
BRANCHKIT_EACH_UTILITY(X)
#undef X
int companion_main(int argc, char** argv);

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    int (*run)(int, char**);
  } programs[] = {
#define X(u) {#u, u##_main},
      BRANCHKIT_EACH_UTILITY(X)
#undef X
  };
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const char* name = slash ? slash + 1 : argc > 0 ? argv[0] : "";
  for (const auto& p : programs)
    if (std::strcmp(name, p.name) == 0) {
      // Ctrl-C at RAZE's question is a key, which declines.
      dos::ctrl_c_as_key(std::strcmp(p.name, "raze") == 0);
      return p.run(argc, argv);
    }
  return companion_main(argc, argv);
}
