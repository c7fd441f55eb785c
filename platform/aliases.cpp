// The 8.3 names a host directory's entries are shown by: a name that fits
// as itself, every other by an alias made from its own name, collisions
// settled by which entry came first (see names.h).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/names.h"

namespace dos::detail {

// Appends the characters of text[0, n) as they may stand in an alias:
// blanks and dots dropped, anything DOS does not allow in a name turned into
// '_', upper-cased, until out holds limit characters.
static void alias_chars(const char* text, size_t n, std::string& out, size_t limit) {
  for (size_t i = 0; i < n && out.size() < limit; i++) {
    char c = upper_char(text[i]);
    if (c == ' ' || c == '.') continue;
    out += namechar(c) ? c : '_';
  }
}

// FNV-1a, 64 bits: the same on every machine and in every run.
static uint64_t fnv1a(const std::string& text, unsigned seed) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (char c : text) mix(static_cast<unsigned char>(c));
  for (; seed != 0; seed >>= 8) mix(static_cast<unsigned char>(seed & 0xFF));
  return h;
}

std::string alias_of(const std::string& host_name, unsigned seed) {
  size_t lead = host_name.find_first_not_of('.');
  if (lead == std::string::npos) lead = host_name.size();
  size_t dot = host_name.rfind('.');
  if (dot == std::string::npos || dot < lead) dot = host_name.size();
  std::string alias;
  alias_chars(host_name.data() + lead, dot - lead, alias, 2);
  if (alias.empty()) alias.push_back('_');
  alias.push_back('~');
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint64_t h = fnv1a(host_name, seed);
  while (alias.size() < 8) {
    alias.push_back(digits[h % 36]);
    h /= 36;
  }
  std::string ext;
  if (dot < host_name.size())
    alias_chars(host_name.data() + dot + 1, host_name.size() - dot - 1, ext, 3);
  if (!ext.empty()) alias.append(1, '.').append(ext);
  return alias;
}

namespace {

// Groups equal names among names[i] for the i added: an open-addressing
// table of indices, so that a directory of any size is grouped in one pass
// with one allocation. group(i) is the first index added with the name of
// i, count(j) how many share the name of that first one.
class Groups {
 public:
  // Its tables are kept from one directory to the next (one Groups lives at
  // a time), so that a walk of many small directories allocates nothing.
  Groups(const std::vector<std::string>& names, size_t expected)
      : names_(names), slots_(kept.slots), first_(kept.first), count_(kept.count) {
    size_t size = 16;
    while (size < 2 * expected) size *= 2;
    slots_.assign(size, EMPTY);
    first_.resize(names.size());
    count_.resize(names.size());
  }
  void add(size_t i) {
    size_t mask = slots_.size() - 1;
    for (size_t at = hash(names_[i]) & mask;; at = (at + 1) & mask) {
      uint32_t j = slots_[at];
      if (j == EMPTY) {
        slots_[at] = static_cast<uint32_t>(i);
        first_[i] = static_cast<uint32_t>(i);
        count_[i] = 1;
        return;
      }
      if (names_[j] == names_[i]) {
        first_[i] = j;
        count_[j]++;
        return;
      }
    }
  }
  size_t count_of(size_t i) const { return count_[first_[i]]; }
  // The first index added with the name name; SIZE_MAX if none.
  size_t find(const std::string& name) const {
    size_t mask = slots_.size() - 1;
    for (size_t at = hash(name) & mask;; at = (at + 1) & mask) {
      uint32_t j = slots_[at];
      if (j == EMPTY) return SIZE_MAX;
      if (names_[j] == name) return j;
    }
  }

 private:
  static constexpr uint32_t EMPTY = UINT32_MAX;
  static size_t hash(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  struct Tables {
    std::vector<uint32_t> slots, first, count;
  };
  static inline thread_local Tables kept;
  const std::vector<std::string>& names_;
  std::vector<uint32_t>&slots_, &first_, &count_;
};

}  // namespace

std::vector<std::string> short_names(const std::vector<std::string>& host_names,
                                     const std::function<Arrival(size_t)>& arrival) {
  size_t n = host_names.size();
  std::vector<std::string> result(n);
  // The names that are valid 8.3 names once upper-cased, and unique so, are
  // shown as that; of case twins (names equal once upper-cased) only the one
  // spelled in capitals already is, so each twin keeps a name of its own.
  // The others are aliased.
  std::vector<bool> shown(n);
  size_t fitting = 0;
  for (size_t i = 0; i < n; i++) {
    if (!fits83(host_names[i])) continue;
    result[i] = upper(host_names[i]);
    shown[i] = true;
    fitting++;
  }
  if (fitting > 0) {
    Groups same(result, fitting);
    for (size_t i = 0; i < n; i++)
      if (shown[i]) same.add(i);
    for (size_t i = 0; i < n; i++)
      if (shown[i] && same.count_of(i) != 1 && host_names[i] != result[i]) shown[i] = false;
  }
  if (std::find(shown.begin(), shown.end(), false) == shown.end()) return result;
  for (size_t i = 0; i < n; i++)
    if (!shown[i]) result[i] = alias_of(host_names[i]);
  // An alias that another alias or a name shown as itself holds collides.
  Groups all(result, n);
  for (size_t i = 0; i < n; i++) all.add(i);
  std::vector<bool> in(n);  // the entries whose names are settled below
  bool any = false;
  for (size_t i = 0; i < n; i++)
    if (all.count_of(i) != 1) in[i] = any = true;
  if (!any) return result;
  // The entries that want one name take their names in the order they came
  // into the folder: the first keeps the name it wants (its own, or its
  // alias), each later one the first of its aliases (seeds 0, 1, 2, ...)
  // that no earlier one holds. A name a later one takes that another entry
  // wants brings that entry in too, and the order is gone through again, so
  // an entry's name depends on the entries that came before it alone: one
  // that comes later never moves it.
  // Each entry's arrival is asked of the host once, when it first counts.
  std::unordered_map<size_t, Arrival> came;
  auto key = [&](size_t i) {
    auto it = came.find(i);
    if (it == came.end()) it = came.emplace(i, arrival ? arrival(i) : Arrival{0, 0}).first;
    return std::make_pair(it->second, std::cref(host_names[i]));
  };
  std::vector<std::string> chosen(n);
  for (bool again = true; again;) {
    again = false;
    std::vector<size_t> order;
    for (size_t i = 0; i < n; i++)
      if (in[i]) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::unordered_set<std::string> taken;
    for (size_t i : order) {
      for (unsigned seed = 0;; seed++) {
        std::string name =
            seed == 0 ? result[i] : alias_of(host_names[i], seed - (shown[i] ? 1 : 0));
        if (seed > 0 && name == result[i]) continue;
        if (taken.count(name) != 0) continue;
        size_t j = all.find(name);
        if (j != SIZE_MAX && !in[j]) {
          in[j] = again = true;
          break;
        }
        taken.insert(name);
        chosen[i] = std::move(name);
        break;
      }
      if (again) break;
    }
  }
  for (size_t i = 0; i < n; i++)
    if (in[i]) result[i] = std::move(chosen[i]);
  return result;
}

}  // namespace dos::detail
