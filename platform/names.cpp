#include "platform/names.h"

#include <algorithm>
#include <cstring>
#include <numeric>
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
  // The names that are valid 8.3 names once upper-cased; one is shown so
  // when no other name upper-cases to the same (found by sorting them).
  std::vector<size_t> order;
  for (size_t i = 0; i < host_names.size(); i++) {
    result[i] = upper(host_names[i]);
    if (valid83(result[i])) order.push_back(i);
  }
  std::vector<bool> shown(host_names.size(), false);
  for (size_t i : order) shown[i] = true;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return result[a] < result[b]; });
  for (size_t k = 1; k < order.size(); k++)
    if (result[order[k]] == result[order[k - 1]]) shown[order[k]] = shown[order[k - 1]] = false;
  std::vector<size_t> aliased;
  for (size_t i = 0; i < host_names.size(); i++)
    if (!shown[i]) aliased.push_back(i);
  if (aliased.empty()) return result;
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < host_names.size(); i++)
    if (shown[i]) taken.insert(result[i]);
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
