// What the companion command (branchkit) asks of the machine, and nothing
// more: how to load it, its drives as the table and the state give them,
// and the changes it makes to the table. The utilities never use it.
#pragma once

#include <string>
#include <vector>

namespace dos::companion {

enum class Use {
  anywhere,    // from any folder: one outside every drive is no fault
  completion,  // from any folder, leaving the state as it was found
  table,       // the drive table alone, drives that are gone included (unmount)
};
// How the machine loads for the companion's command, on its first use:
// set before any other call.
void load(Use use);

// A drive of the table.
struct DriveView {
  int drive = 0;  // 0 = A
  bool current = false;
  bool image = false;
  std::string host;  // the folder (physical), image or device
  int partition = 0;
  int codepage = 850;
  std::string missing;  // why the folder or image is not there; "" when it is
  std::string kind;     // what volume an image holds ("FAT32", "exFAT"); "" if unknown
  std::string cwd;      // its current directory as a DOS path ("C:\WORK")
};
std::vector<DriveView> drives();
// What is printed next shows the 8.3 names of an image in its drive's code
// page (cp 0: a host folder's).
void show_codepage(int cp);
bool present(int d);

// The drive table with drive d added or taken away; written atomically.
// A failure ends the run with exit code 2 and the table as it was.
void mount(int d, const std::string& host, int partition = 0, int codepage = 850);
void unmount(int d);

// Ends the run as a failure of the platform: the message on standard
// error, exit code 2, the state not saved.
[[noreturn]] void fail(const std::string& message);

}  // namespace dos::companion
