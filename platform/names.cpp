#include "platform/names.h"

#include <algorithm>
#include <cstring>
#include <numeric>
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
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (char c : base + ext)
    if (!namechar(c)) return false;
  return true;
}

// Fills one FCB field from text: '*' turns the rest of the field into '?'.
static void fcb_field(const std::string& text, char* field, size_t width) {
  size_t i = 0;
  for (char c : text) {
    if (i == width) break;
    if (c == '*') {
      while (i < width) field[i++] = '?';
      break;
    }
    field[i++] = c;
  }
}

std::string fcb_pattern(const std::string& pattern) {
  std::string fcb(11, ' ');
  std::string u = upper(pattern);
  if (u == "." || u == "..") {
    fcb.replace(0, u.size(), u);
    return fcb;
  }
  size_t dot = u.find('.');
  fcb_field(u.substr(0, dot), fcb.data(), 8);
  if (dot != std::string::npos) fcb_field(u.substr(dot + 1), fcb.data() + 8, 3);
  return fcb;
}

bool fcb_match(const std::string& fcb, const std::string& name) {
  std::string form = fcb_pattern(name);  // a name holds no wildcards
  for (size_t i = 0; i < 11; i++)
    if (fcb[i] != '?' && fcb[i] != form[i]) return false;
  return true;
}

// The characters of text as they may stand in an alias: blanks and dots
// dropped, anything DOS does not allow in a name turned into '_'.
static std::string alias_chars(const std::string& text) {
  std::string r;
  for (char c : upper(text)) {
    if (c == ' ' || c == '.') continue;
    r += namechar(c) ? c : '_';
  }
  return r;
}

std::vector<std::string> short_names(const std::vector<std::string>& host_names) {
  std::vector<std::string> result(host_names.size());
  std::unordered_map<std::string, int> count;
  for (const auto& h : host_names) {
    std::string u = upper(h);
    if (valid83(u)) count[u]++;
  }
  std::unordered_set<std::string> taken;
  std::vector<size_t> aliased;
  for (size_t i = 0; i < host_names.size(); i++) {
    std::string u = upper(host_names[i]);
    if (valid83(u) && count[u] == 1) {
      result[i] = u;
      taken.insert(u);
    } else {
      aliased.push_back(i);
    }
  }
  std::sort(aliased.begin(), aliased.end(),
            [&](size_t a, size_t b) { return host_names[a] < host_names[b]; });
  for (size_t i : aliased) {
    std::string name = host_names[i];
    size_t lead = name.find_first_not_of('.');
    name = lead == std::string::npos ? "" : name.substr(lead);
    size_t dot = name.rfind('.');
    std::string basis = alias_chars(name.substr(0, dot));
    std::string ext = dot == std::string::npos ? "" : alias_chars(name.substr(dot + 1));
    if (basis.empty()) basis.push_back('_');
    if (ext.size() > 3) ext.resize(3);
    for (unsigned n = 1;; n++) {
      std::string tail = std::to_string(n);
      std::string alias = basis.substr(0, std::min<size_t>(6, 7 - tail.size()));
      alias.append(1, '~').append(tail);
      if (!ext.empty()) alias.append(1, '.').append(ext);
      if (taken.insert(alias).second) {
        result[i] = alias;
        break;
      }
    }
  }
  return result;
}

}  // namespace dos::detail
