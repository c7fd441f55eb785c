// The two Linux options every utility answers before it reads its DOS
// command line: --help or -h, given as the only argument, shows the usage
// screen, and --version prints the suite's version. Anything else, these
// words among other arguments included, is the utility's own command line.
#pragma once

// Answers a command line that is one of the two options and gives the exit
// code to end with: usagecode once usage() has shown the usage screen, 0
// once the version line ("roster (branchkit) 1.0") is printed. -1 for every
// other command line, which is left untouched.
int linuxoption(int argc, char** argv, const char* tool, void (*usage)(), int usagecode);

// Called where the usage screen is shown because the command line did not
// fit: when a word of it looks like a Unix path, with '/' inside it or at
// its end, or a '/' before more than switch letters ("junk/", "/tmp/x"),
// says once on standard error that '/' starts a switch and how the path is
// written the DOS way: "raze: '/' starts a switch here; DOS paths use '\'
// (raze 'junk\')". command is how the tool is run ("branchkit size").
void slashhint(int argc, char** argv, const char* command);
