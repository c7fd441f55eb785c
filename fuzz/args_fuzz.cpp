// libFuzzer target for the argument library: any command line goes through
// getargs and validparams and the questions the utilities ask, and the
// record must hold together afterwards, the caller's words untouched.
//
// Input: four bytes giving validparams its minimum and maximum spec counts,
// whether repeated switches are allowed and whether malformed switches
// count; then the words of the command line, each ended by a zero byte.
// The first word is the list of valid switches; the rest are argv[1...].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "params/params.h"

namespace {

// The index of a switch character, case folded; -1 if it is none.
int index_of(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return c == '?' ? 26 : -1;
}

// What the record must say, worked out word by word: the text before a
// word's first slash is a filespec (none when the word starts with one),
// and every character after it a switch, an error, or a slash that is an
// error when it follows a slash or ends the word.
struct Expect {
  std::vector<std::string> specs;
  int switches[NSWITCHES] = {};
  long error = 0;
};

Expect model(const std::vector<std::string>& words) {
  Expect e;
  for (const std::string& w : words) {
    size_t slash = w.find('/');
    if (slash != 0 && e.specs.size() < MAXSPECS) e.specs.push_back(w.substr(0, slash));
    if (slash == std::string::npos) continue;
    for (size_t k = slash + 1; k < w.size(); k++) {
      if (w[k] == '/') {
        if (w[k - 1] == '/') e.error++;
        continue;
      }
      int i = index_of(w[k]);
      if (i >= 0)
        e.switches[i]++;
      else
        e.error++;
    }
    if (w.back() == '/') e.error++;
  }
  return e;
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int minspecs = static_cast<int8_t>(data[0]) % 20;
  int maxspecs = static_cast<int8_t>(data[1]) % 20;
  int allowmulti = data[2] & 1;
  int error = data[3] & 1;
  data += 4;
  size -= 4;

  std::vector<std::string> words;
  size_t at = 0;
  while (at < size) {
    const void* z = memchr(data + at, 0, size - at);
    size_t end = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - data) : size;
    words.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
    at = end + 1;
  }
  std::string validlist = words.empty() ? "" : words[0];
  std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());

  // The caller's argv, in buffers of its own.
  std::vector<std::vector<char>> buffers;
  buffers.emplace_back(std::vector<char>{'p', 'r', 'o', 'g', '\0'});
  for (const std::string& a : args) {
    buffers.emplace_back(a.begin(), a.end());
    buffers.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (auto& b : buffers) argv.push_back(b.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(buffers.size());
  std::vector<std::vector<char>> saved = buffers;

  ARGS* p = getargs(argc, argv.data());
  int valid = validparams(p, validlist.c_str(), minspecs, maxspecs, allowmulti, error);
  check(buffers == saved);
  check(argv[argc] == nullptr);
  for (int i = 0; i < argc; i++) check(argv[i] == buffers[static_cast<size_t>(i)].data());

  if (p == nullptr) {
    check(argc <= 1 && valid == 0);
    return 0;
  }
  Expect e = model(args);

  // Filespecs: in order, without gaps, at most MAXSPECS, each the caller's text.
  int n = totalspecs(p);
  check(n == static_cast<int>(e.specs.size()));
  for (int i = 0; i < MAXSPECS; i++) {
    check((p->specs[i] != nullptr) == (i < n));
    check(getspec(p, i) == p->specs[i]);
    if (i < n) check(e.specs[static_cast<size_t>(i)] == p->specs[i]);
  }
  check(getspec(p, -1) == nullptr && getspec(p, MAXSPECS) == nullptr);

  // Counters stay within their range, counting up to the point where they stop.
  for (int i = 0; i < NSWITCHES; i++) {
    check(p->switches[i] >= 0 && p->switches[i] <= 127);
    check(p->switches[i] == (e.switches[i] < 127 ? e.switches[i] : 127));
  }
  check(p->error >= 0 && p->error == (e.error < INT16_MAX ? e.error : INT16_MAX));
  check(argserror(p) == p->error);

  // validparams answers as its parts do.
  bool expect = !(error != 0 && p->error != 0) && n >= minspecs && n <= maxspecs &&
                validswitches(p, validlist.c_str()) == 1 &&
                (allowmulti != 0 || ismulti(p, validlist.c_str()) == 0);
  check(valid == (expect ? 1 : 0));
  bool listed[NSWITCHES] = {};
  bool others = false;
  for (char c : validlist)
    if (index_of(c) >= 0) listed[index_of(c)] = true;
  bool multi = false;
  for (int i = 0; i < NSWITCHES; i++) {
    if (p->switches[i] > 0 && !listed[i]) others = true;
    if (p->switches[i] > 1 && listed[i]) multi = true;
  }
  check(validswitches(p, validlist.c_str()) == (others ? 0 : 1));
  check(ismulti(p, validlist.c_str()) == (multi ? 1 : 0));
  bool all = !validlist.empty();
  for (char c : validlist) all = all && index_of(c) >= 0 && p->switches[index_of(c)] > 0;
  check(switchset(p, validlist.c_str()) == (all ? 1 : 0));

  check(buffers == saved);
  freeargs(p);
  check(buffers == saved);
  return 0;
}
