// What a run cut short may leave, as the crash tests of FAT images and
// exFAT cards check it, and the record of a run's writes they rebuild the
// images of a power loss from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace harness {

// Bytes that differ from file to file (a seed each), so that a file's
// contents show where they came from.
std::string contents(int seed, size_t n);

// What a run may do to a file it works on.
enum class Work {
  remove,     // the file goes; until then it stays whole
  overwrite,  // the file is overwritten and then goes
  move,       // the file is copied into a new directory and then goes
};

// What is wrong with a tree (files by path, directories ending in "/")
// after a cut run, "" if nothing: every file the run was not working on is
// there as it was; one it removes is whole until it goes; one it moves is
// whole in its place or in a new one; a new file is an empty or whole copy.
std::string wrong_after(const std::function<bool(const std::string&)>& works_on, Work work,
                        const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after);

// What is wrong, besides wrong_after, with a tree after a run that a failed
// write or flush ended: a copy it left is whole, and a file it was
// overwriting keeps its length. "" if nothing.
std::string wrong_after_failure(const std::function<bool(const std::string&)>& works_on, Work work,
                                const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after);

// The writes of a run between two flushes, in the order issued.
struct Write {
  uint64_t off;
  std::string data;
};
using Stretch = std::vector<Write>;

// A record of BRANCHKIT_WRITE_LOG: "W", offset and length (8 bytes each,
// little-endian) and the bytes of a write; "F" for a flush. Stretches
// without writes are left out; *flushes, where given, counts the flushes.
std::vector<Stretch> read_log(const std::string& path, int* flushes = nullptr);

}  // namespace harness
