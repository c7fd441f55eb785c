#include "platform/names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace dos::detail {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Characters DOS allows in a name besides letters and digits.
static bool namechar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

bool valid83(const std::string& name) {
  size_t dot = name.find('.');
  size_t base = dot == std::string::npos ? name.size() : dot;
  size_t ext = dot == std::string::npos ? 0 : name.size() - dot - 1;
  if (base == 0 || base > 8 || ext > 3) return false;
  if (dot != std::string::npos && ext == 0) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (i != dot && !namechar(name[i])) return false;
  return true;
}

static char upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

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

// The FCB form of text into form[0, 11), with no string built: searches
// match every entry of a directory against their pattern.
static void fcb_form(const std::string& text, char* form) {
  std::memset(form, ' ', 11);
  if (text == "." || text == "..") {
    std::memcpy(form, text.data(), text.size());
    return;
  }
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    fcb_field(text.data(), text.size(), form, 8);
  } else {
    fcb_field(text.data(), dot, form, 8);
    fcb_field(text.data() + dot + 1, text.size() - dot - 1, form + 8, 3);
  }
}

std::string fcb_pattern(const std::string& pattern) {
  char form[11];
  fcb_form(pattern, form);
  return std::string(form, 11);
}

bool fcb_match(const std::string& fcb, const std::string& name) {
  char form[11];
  fcb_form(name, form);  // a name holds no wildcards
  for (size_t i = 0; i < 11; i++)
    if (fcb[i] != '?' && fcb[i] != form[i]) return false;
  return true;
}

bool shaped83(const std::string& text) {
  if (text == "." || text == "..") return true;
  size_t dot = text.find('.');
  size_t base = dot == std::string::npos ? text.size() : dot;
  size_t ext = dot == std::string::npos ? 0 : text.size() - dot - 1;
  if (base == 0 || base > 8 || ext > 3) return false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = upper_char(text[i]);
    if (i != dot && c != '*' && c != '?' && !namechar(c)) return false;
  }
  return true;
}

bool long_match(const std::string& pattern, const std::string& name) {
  // Greedy match with one point to return to: the last '*' seen and the
  // place in name it has taken up to.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || upper_char(pattern[p]) == upper_char(name[n]))) {
      p++;
      n++;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (upper_char(a[i]) != upper_char(b[i])) return false;
  return true;
}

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

std::vector<std::string> short_names(const std::vector<std::string>& host_names) {
  std::vector<std::string> result(host_names.size());
  // The names that are valid 8.3 names once upper-cased, and unique so, are
  // shown as that; the others are aliased.
  std::unordered_map<std::string, size_t> shown;  // name -> how many upper-case to it
  for (size_t i = 0; i < host_names.size(); i++) {
    result[i] = upper(host_names[i]);
    if (valid83(result[i])) shown[result[i]]++;
  }
  std::vector<size_t> aliased;
  for (size_t i = 0; i < host_names.size(); i++) {
    auto it = shown.find(result[i]);
    if (it == shown.end() || it->second != 1) aliased.push_back(i);
  }
  if (aliased.empty()) return result;
  std::unordered_set<std::string> taken;
  for (const auto& [name, count] : shown)
    if (count == 1) taken.insert(name);
  std::unordered_map<std::string, size_t> first;  // alias -> how many want it
  for (size_t i : aliased) first[result[i] = alias_of(host_names[i])]++;
  std::vector<size_t> colliding;
  for (size_t i : aliased) {
    if (first[result[i]] == 1 && !taken.contains(result[i]))
      taken.insert(result[i]);
    else
      colliding.push_back(i);
  }
  std::sort(colliding.begin(), colliding.end(),
            [&](size_t a, size_t b) { return host_names[a] < host_names[b]; });
  for (size_t i : colliding) {
    unsigned seed = 0;
    while (!taken.insert(result[i] = alias_of(host_names[i], seed)).second) seed++;
  }
  return result;
}

}  // namespace dos::detail
