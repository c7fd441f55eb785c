// The command-line argument library every utility links: it keeps the
// filespecs of a command line apart from its switches (a slash and a letter
// A to Z in either case, or ?), counts each switch and any malformed switch
// syntax, and answers the questions the utilities ask about them. It prints
// nothing and never ends the program.
#pragma once

#include <cstdint>

constexpr int MAXSPECS = 16;
constexpr int NSWITCHES = 27;

// The switch characters; a switch's index is its position here.
extern const char switchvalues[NSWITCHES];

struct ARGS {
  char* specs[MAXSPECS];       // the filespecs in order; null after the last
  int8_t switches[NSWITCHES];  // how often each switch was given
  int16_t error;               // pieces of malformed switch syntax met
};

ARGS* getargs(int argc, char** argv);
int validparams(const ARGS* p, const char* validlist, int minspecs, int maxspecs, int allowmulti,
                int error);
int switchset(const ARGS* p, const char* list);
char* getspec(const ARGS* p, int n);
int totalspecs(const ARGS* p);
int argserror(const ARGS* p);
void freeargs(ARGS* p);
int validswitches(const ARGS* p, const char* list);
int ismulti(const ARGS* p, const char* list);
void processswitches(ARGS* p, const char* s);
int validswitch(char s);
