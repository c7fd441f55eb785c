// 8.3 names and the names beside them: validity, the FCB-style wildcard
// match, long names matched whole and by field, UTF-8, case folding. The
// aliases of host names are in aliases.cpp, the code pages in codepages.cpp.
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

bool namechar(char c) { return NAMECHARS[static_cast<unsigned char>(c)]; }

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

bool fits83(const std::string& name) { return is83(name, true); }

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

}  // namespace dos::detail
