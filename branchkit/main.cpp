// The suite's one executable. Started by the name of a utility (the links
// roster, sweep, ... that the install and the build tree put beside it) it
// is that utility; by any other name it is the companion command.
#include <cstring>

#include "platform/dos.h"

int roster_main(int argc, char** argv);
int sweep_main(int argc, char** argv);
int size_main(int argc, char** argv);
int raze_main(int argc, char** argv);
int clear_main(int argc, char** argv);
int scatter_main(int argc, char** argv);
int hop_main(int argc, char** argv);
int burrow_main(int argc, char** argv);
int companion_main(int argc, char** argv);

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    int (*run)(int, char**);
    bool ctrl_c_key;  // Ctrl-C at its question is a key (RAZE: it declines)
  } programs[] = {
      {"roster", roster_main, false}, {"sweep", sweep_main, false},
      {"size", size_main, false},     {"raze", raze_main, true},
      {"clear", clear_main, false},   {"scatter", scatter_main, false},
      {"hop", hop_main, false},       {"burrow", burrow_main, false},
  };
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const char* name = slash ? slash + 1 : argc > 0 ? argv[0] : "";
  for (const auto& p : programs)
    if (std::strcmp(name, p.name) == 0) {
      dos::ctrl_c_as_key(p.ctrl_c_key);
      return p.run(argc, argv);
    }
  return companion_main(argc, argv);
}
