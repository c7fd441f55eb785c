#include "platform/names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_set>

#include <locale.h>
#include <wctype.h>

namespace dos::detail {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Characters DOS allows in a name: upper-case letters, digits and
// !#$%&'()-@^_`{}~, as a table, since every name of every listing is
// checked character by character.
static constexpr auto NAMECHARS = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (const char* p = "!#$%&'()-@^_`{}~"; *p != '\0'; p++)
    t[static_cast<unsigned char>(*p)] = true;
  return t;
}();

static bool namechar(char c) { return NAMECHARS[static_cast<unsigned char>(c)]; }

static char upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when name is a valid 8.3 name, its letters taken in capitals where
// fold is set; no string is built.
static bool is83(const std::string& name, bool fold) {
  size_t dot = name.find('.');
  size_t base = dot == std::string::npos ? name.size() : dot;
  size_t ext = dot == std::string::npos ? 0 : name.size() - dot - 1;
  if (base == 0 || base > 8 || ext > 3) return false;
  if (dot != std::string::npos && ext == 0) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (i != dot && !namechar(fold ? upper_char(name[i]) : name[i])) return false;
  return true;
}

bool valid83(const std::string& name) { return is83(name, false); }

// Fills one FCB field from text[0, n), upper-cased: '*' turns the rest of the
// field into '?'.
static void fcb_field(const char* text, size_t n, char* field, size_t width) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < width; k++) {
    if (text[k] == '*') {
      while (i < width) field[i++] = '?';
      break;
    }
    field[i++] = upper_char(text[k]);
  }
}

// The FCB form of text[0, n) into form[0, 11), with no string built:
// searches match every entry of a directory against their pattern.
static void fcb_form(const char* text, size_t n, char* form) {
  std::memset(form, ' ', 11);
  if ((n == 1 && text[0] == '.') || (n == 2 && text[0] == '.' && text[1] == '.')) {
    std::memcpy(form, text, n);
    return;
  }
  const char* dot = static_cast<const char*>(std::memchr(text, '.', n));
  if (dot == nullptr) {
    fcb_field(text, n, form, 8);
  } else {
    size_t base = static_cast<size_t>(dot - text);
    fcb_field(text, base, form, 8);
    fcb_field(dot + 1, n - base - 1, form + 8, 3);
  }
}

std::string fcb_pattern(const std::string& pattern) {
  char form[11];
  fcb_form(pattern.data(), pattern.size(), form);
  return std::string(form, 11);
}

bool fcb_match(const std::string& fcb, const char* name) {
  char form[11];
  fcb_form(name, std::strlen(name), form);  // a name holds no wildcards
  for (size_t i = 0; i < 11; i++)
    if (fcb[i] != '?' && fcb[i] != form[i]) return false;
  return true;
}

bool fcb_match(const std::string& fcb, const std::string& name) {
  return fcb_match(fcb, name.c_str());
}

// The characters an 8.3 name or pattern may hold in any case: the name
// characters, their lower-case letters, and the wildcards.
static constexpr auto SHAPECHARS = [] {
  std::array<bool, 256> t = NAMECHARS;
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  t['*'] = t['?'] = true;
  return t;
}();

bool shaped83(const std::string& text) {
  size_t n = text.size();
  const char* s = text.data();
  if (n > 0 && s[0] == '.' && (n == 1 || (n == 2 && s[1] == '.'))) return true;
  if (n == 0 || n > 12) return false;
  size_t dot = n;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '.' && dot == n)
      dot = i;
    else if (!SHAPECHARS[static_cast<unsigned char>(s[i])])
      return false;
  }
  size_t ext = dot == n ? 0 : n - dot - 1;
  return dot >= 1 && dot <= 8 && ext <= 3;
}

uint32_t next_char(const std::string& s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    i++;
    return b;
  }
  size_t n = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  uint32_t cp = b & (0x7F >> (n + 1));
  bool ok = n != 0 && i + n < s.size();
  for (size_t k = 1; ok && k <= n; k++) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    ok = (c & 0xC0) == 0x80;
    cp = cp << 6 | (c & 0x3F);
  }
  static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (!ok || cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return kStrayByte + b;
  }
  i += n + 1;
  return cp;
}

// The upper case of a character: ASCII by itself, every other letter by the
// Unicode tables of the C.UTF-8 locale (unchanged where it is missing).
static uint32_t upper_of(uint32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(upper_char(static_cast<char>(c)));
  if (c >= kStrayByte) return c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 == static_cast<locale_t>(0)
             ? c
             : static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

static bool ascii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The characters of a long name in upper case.
static std::vector<uint32_t> upper_chars(const std::string& s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(upper_of(next_char(s, i)));
  return out;
}

// Greedy match with one point to return to: the last '*' seen and the place
// in name it has taken up to. T is a character of both sequences, which
// same() compares.
template <typename T, typename Same>
static bool match_chars(const T* pattern, size_t np, const T* name, size_t nn, Same same) {
  size_t p = 0, n = 0, star = SIZE_MAX, mark = 0;
  while (n < nn) {
    if (p < np && pattern[p] == T('*')) {
      star = p++;
      mark = n;
    } else if (p < np && (pattern[p] == T('?') || same(pattern[p], name[n]))) {
      p++;
      n++;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < np && pattern[p] == T('*')) p++;
  return p == np;
}

bool long_match(const std::string& pattern, const std::string& name) {
  if (ascii(pattern) && ascii(name)) {
    auto same = [](char a, char b) { return upper_char(a) == upper_char(b); };
    return match_chars(pattern.data(), pattern.size(), name.data(), name.size(), same);
  }
  std::vector<uint32_t> p = upper_chars(pattern), n = upper_chars(name);
  auto same = [](uint32_t a, uint32_t b) { return a == b; };
  return match_chars(p.data(), p.size(), n.data(), n.size(), same);
}

// Matches one pattern field, pattern[0, np) in upper case, against one long
// field, name[from, to).
static bool field_matches(const char* pattern, size_t np, const std::string& name, size_t from,
                          size_t to) {
  size_t i = from;
  for (size_t k = 0; k < np; k++) {
    if (pattern[k] == '*') return true;
    if (i >= to) {
      // Past the long field's end only '?'s match, as the FCB padding does.
      if (pattern[k] != '?') return false;
      continue;
    }
    uint32_t c = upper_of(next_char(name, i));
    if (pattern[k] != '?' && static_cast<uint32_t>(static_cast<unsigned char>(pattern[k])) != c)
      return false;
  }
  return i >= to;
}

bool field_match(const std::string& pattern, const std::string& name) {
  if (pattern == "." || pattern == ".." || name.empty()) return false;
  std::string p = upper(pattern);
  size_t pdot = p.find('.');
  size_t pbase = pdot == std::string::npos ? p.size() : pdot;
  const char* pext = pdot == std::string::npos ? "" : p.data() + pdot + 1;
  size_t npext = pdot == std::string::npos ? 0 : p.size() - pdot - 1;
  size_t lead = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || lead == std::string::npos || dot < lead) dot = name.size();
  size_t ext = dot == name.size() ? dot : dot + 1;
  return field_matches(p.data(), pbase, name, 0, dot) &&
         field_matches(pext, npext, name, ext, name.size());
}

bool aliased(const std::string& host, const char* shown) {
  return !host.empty() && !same_name(host, shown);
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string fold(const std::string& name) {
  if (ascii(name)) return upper(name);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t c = upper_of(next_char(name, i));
    if (c >= kStrayByte)
      out += static_cast<char>(c - kStrayByte);
    else
      append_utf8(out, c);
  }
  return out;
}

// Without a string built where both names are ASCII, as most are.
bool same_name(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; i++) {
    if (static_cast<unsigned char>(a[i]) >= 0x80 || static_cast<unsigned char>(b[i]) >= 0x80)
      return fold(a) == fold(b);
    if (upper_char(a[i]) != upper_char(b[i])) return false;
  }
  if (i == a.size() && b[i] == '\0') return true;
  // Of different lengths: folding keeps the length of ASCII text.
  bool rest_ascii = true;
  for (size_t k = i; k < a.size(); k++) rest_ascii &= static_cast<unsigned char>(a[k]) < 0x80;
  for (size_t k = i; b[k] != '\0'; k++) rest_ascii &= static_cast<unsigned char>(b[k]) < 0x80;
  return !rest_ascii && fold(a) == fold(b);
}

bool same_name(const std::string& a, const std::string& b) { return same_name(a, b.c_str()); }

bool long_name_allowed(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_not_of(' ') == std::string::npos)
    return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || strchr("\\/:*?\"<>|", c) != nullptr)
      return false;
  return true;
}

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

// True when name, upper-cased, is a valid 8.3 name.
static bool fits83(const std::string& name) { return is83(name, true); }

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
  static inline Tables kept;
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
  auto key = [&](size_t i) {
    return std::make_pair(arrival ? arrival(i) : Arrival{0, 0}, std::cref(host_names[i]));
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

uint32_t codepage_char(uint8_t b, int cp) {
  if (b < 0x80) return b;
  // U+0000 to U+FFFF of each byte from 0x80 on, in each code page.
  static const uint16_t k850[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2,
      0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
      0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4,
      0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD,
      0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0,
      0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
  };
  static const uint16_t k437[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
      0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
      0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
      0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
      0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
  };
  return (cp == 437 ? k437 : k850)[b - 0x80];
}

std::string to_codepage(const std::string& utf8, int cp) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t c = next_char(utf8, i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    int found = -1;
    for (int b = 0x80; b < 0x100 && found < 0; b++)
      if (codepage_char(static_cast<uint8_t>(b), cp) == c) found = b;
    if (found < 0) return "";
    out += static_cast<char>(found);
  }
  return out;
}

std::string codepage_display(const char* p, size_t n, int cp) {
  std::string out;
  out.reserve(n + 8);
  std::string s(p, n);
  for (size_t i = 0; i < n;) {
    size_t at = i;
    uint32_t c = next_char(s, i);
    if (c >= kStrayByte)
      append_utf8(out, codepage_char(static_cast<uint8_t>(c - kStrayByte), cp));
    else
      out.append(s, at, i - at);
  }
  return out;
}

}  // namespace dos::detail
