// What a run cut short may leave (see cuts.h).
#include "tests/cuts.h"

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace harness {

// Each byte is the low byte of the next state of a 32-bit xorshift generator started from the
// seed, so one seed gives the same bytes on each call, and a shorter result is a prefix of a
// longer one.
std::string contents(int seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string wrong_after(const std::function<bool(const std::string&)>& works_on, Work work,
                        const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string wrong;
  for (const auto& [path, data] : before) {
    auto it = after.find(path);
    // Files outside the run's work must be present and unchanged; the checks below are for
    // worked-on files.
    if (!works_on(path)) {
      if (it == after.end())
        wrong += "lost " + path + "\n";
      else if (it->second != data)
        wrong += "changed " + path + "\n";
      continue;
    }
    // A file already gone passes. Work::overwrite has no check of old contents here, since they
    // may be half replaced.
    if (work == Work::remove && it != after.end() && it->second != data)
      wrong += "changed before it went: " + path + "\n";
    if (work == Work::move && (it == after.end() || it->second != data)) {
      // Gone from its place: a whole copy must stand in a new one.
      bool copied = false;
      // Only paths absent from before count, so an old file that happens to hold the same bytes
      // can't pass for the copy.
      for (const auto& [p, d] : after) copied = copied || (!before.count(p) && d == data);
      if (!copied) wrong += "neither here nor copied whole: " + path + "\n";
    }
  }
  for (const auto& [path, data] : after) {
    if (before.count(path) || path.ends_with("/")) continue;
    // A new file: only a copy, empty until it is written in one piece.
    bool whole = false;
    for (const auto& [p, d] : before) whole = whole || (works_on(p) && d == data);
    if (work != Work::move || !(data.empty() || whole)) wrong += "new file " + path + "\n";
  }
  return wrong;
}

std::string wrong_after_failure(const std::function<bool(const std::string&)>& works_on, Work work,
                                const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  std::string wrong;
  for (const auto& [path, data] : after) {
    // New directories are accepted. An empty new file, which wrong_after lets pass for a move, is
    // reported here unless a worked-on file was itself empty.
    if (before.count(path) || path.ends_with("/")) continue;
    bool copy = false;
    for (const auto& [p, d] : before) copy = copy || (works_on(p) && d == data);
    if (!copy) wrong += "a partial copy is left: " + path + "\n";
  }
  if (work == Work::overwrite)
    for (const auto& [path, data] : before)
      if (auto it = after.find(path); it != after.end() && it->second.size() != data.size())
        wrong += "its length changed: " + path + "\n";
  return wrong;
}

std::vector<Stretch> read_log(const std::string& path, int* flushes) {
  std::string s = read_file(path);
  // Starts with one open stretch, so out.back() is valid from the first write on.
  std::vector<Stretch> out(1);
  size_t i = 0;
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and set all the higher
    // bits.
    for (int k = 0; k < 8; k++) v |= uint64_t{static_cast<unsigned char>(s[at + k])} << (8 * k);
    return v;
  };
  while (i < s.size()) {
    char kind = s[i++];
    if (kind == 'F') {
      if (flushes != nullptr) ++*flushes;
      // Flushes in a row open one stretch only: W F F W gives two stretches and a count of 2.
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    EXPECT_EQ(kind, 'W');
    if (kind != 'W' || i + 16 > s.size()) return {};
    uint64_t off = u64(i), len = u64(i + 8);
    i += 16;
    out.back().push_back({off, s.substr(i, len)});
    i += len;
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace harness
