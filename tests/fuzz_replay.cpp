// Replays the inputs kept in the tree for a fuzz target (fuzz/regressions/
// TARGET: inputs that once crashed or hung it, and cases of its kind made
// by hand) through the target's own entry point, built without libFuzzer:
// each must end as the target expects, so a fault found once stays fixed.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  DIR* d = opendir(argv[1]);
  if (d == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    std::ifstream in(std::string(argv[1]) + "/" + name, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::printf("%s: %zu bytes\n", name.c_str(), data.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("%zu inputs replayed\n", names.size());
  return names.empty() ? 1 : 0;
}
