// Names in directory slots: 8.3 names as DOS shows them, their case flags,
// long names in UTF-16 across their slots, names in the volume's code page
// and the aliases of long names.

#include "platform/fat/slots.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "platform/drive.h"
#include "platform/fat/bytes.h"
#include "platform/names.h"

namespace dos::detail::fat {

// An 8.3 name with the parts its case flags mark in small letters.
std::string flagged_name(const char* name, uint8_t flags) {
  std::string s = name;
  size_t dot = s.find('.');
  for (size_t i = 0; i < s.size(); i++) {
    bool ext = dot != std::string::npos && i > dot;
    if ((ext ? flags & kLowerExt : flags & kLowerBase) && s[i] >= 'A' && s[i] <= 'Z')
      s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
  return s;
}

// The case flags a typed 8.3 name keeps: each part of it that has small
// letters and no capitals; 0 when a part mixes them (stored in capitals).
uint8_t case_flags(const char* typed) {
  uint8_t flags = 0;
  bool lower[2] = {}, capital[2] = {};
  int part = 0;
  for (const char* c = typed; *c != '\0'; c++) {
    if (*c == '.') part = 1;
    lower[part] = lower[part] || (*c >= 'a' && *c <= 'z');
    capital[part] = capital[part] || (*c >= 'A' && *c <= 'Z');
  }
  if ((lower[0] && capital[0]) || (lower[1] && capital[1])) return 0;
  if (lower[0]) flags |= kLowerBase;
  if (lower[1]) flags |= kLowerExt;
  return flags;
}

// True when a slot is a long-name slot in use.
bool live_long_slot(const uint8_t* p) {
  return p[0] != kDeleted && p[0] != 0 && (p[11] & 0x3F) == kLongName;
}

bool is_dot_name(const uint8_t* p) {
  return memcmp(p, ".          ", 11) == 0 || memcmp(p, "..         ", 11) == 0;
}

// The checksum of an 8.3 name that its long-name slots carry.
uint8_t name_checksum(const uint8_t* p) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + p[i]);
  return sum;
}

// Long names: UTF-16 in the slots, UTF-8 in Entry::host.
constexpr uint32_t kLongChars = 13;  // UTF-16 units in one long-name slot
constexpr int kLongAt[kLongChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// UTF-16 as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf16_to_utf8(const std::vector<uint16_t>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// UTF-8 as UTF-16; false for bytes that are not UTF-8.
bool utf8_to_utf16(const std::string& s, std::vector<uint16_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    uint32_t c = next_char(s, i);
    if (c >= kStrayByte) return false;
    if (c >= 0x10000) {
      out.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(c));
    }
  }
  return true;
}

// The long name that the slots first..last - 1 of raw give the 8.3 slot at
// last, or "" where they do not form one: the first carries 0x40 and the
// count of slots, each after it the number before less one, down to 1.
std::string long_name_of(const uint8_t* raw, uint32_t first, uint32_t last) {
  uint32_t n = last - first;
  if (n == 0 || raw[size_t{first} * kSlot] != (0x40 | n)) return "";
  std::vector<uint16_t> units;
  for (uint32_t k = 0; k < n; k++) {
    const uint8_t* q = raw + size_t{last - 1 - k} * kSlot;  // sequence number k + 1
    if ((q[0] & 0x3F) != k + 1) return "";
    for (int at : kLongAt) units.push_back(get16(q + at));
  }
  size_t end = std::find(units.begin(), units.end(), 0) - units.begin();
  units.resize(end);
  return units.empty() ? "" : utf16_to_utf8(units);
}

// The long-name slots of name for the 8.3 slot short_slot, in the order
// they stand before it: the last part of the name first, marked 0x40.
std::vector<uint8_t> long_slots(const std::vector<uint16_t>& name, const uint8_t* short_slot) {
  uint32_t n = static_cast<uint32_t>((name.size() + kLongChars - 1) / kLongChars);
  std::vector<uint8_t> out(size_t{n} * kSlot, 0);
  uint8_t sum = name_checksum(short_slot);
  for (uint32_t k = 0; k < n; k++) {
    uint8_t* q = &out[size_t{n - 1 - k} * kSlot];
    q[0] = static_cast<uint8_t>((k + 1) | (k + 1 == n ? 0x40 : 0));
    q[11] = kLongName;
    q[13] = sum;
    for (uint32_t j = 0; j < kLongChars; j++) {
      size_t i = size_t{k} * kLongChars + j;
      // The name, its terminator where there is room, then 0xFFFF.
      put16(q + kLongAt[j], i < name.size() ? name[i] : i == name.size() ? 0 : 0xFFFF);
    }
  }
  return out;
}

// An 8.3 name that holds bytes of the volume's code page (see names.h) as
// UTF-8, the letters its bytes stand for, so that a name typed on Linux
// ("ÉCOLE.TXT") names it; "" for a name of ASCII alone, which needs no
// other spelling.
std::string codepage_name(const char* name, int cp) {
  std::string out;
  bool high = false;
  for (const char* c = name; *c != '\0'; c++) {
    auto b = static_cast<unsigned char>(*c);
    high = high || b >= 0x80;
    if (b < 0x80)
      out += *c;
    else
      append_utf8(out, codepage_char(b, cp));
  }
  return high ? out : "";
}

// The capital of a Latin-1 letter (U+00C0 to U+00FF) in the volume's code
// page (850 unless its drive names 437); '_' for any other character.
static uint8_t codepage_capital(uint32_t c, int cp) {
  if (cp != 850) {
    // Another code page: the capital of the letter where the page holds it.
    if (c < 0xC0 || c > 0xFF || c == 0xD7 || c == 0xF7) return '_';
    uint32_t u = c >= 0xE0 && c != 0xFF ? c - 0x20 : c;
    for (int b = 0x80; b < 0x100; b++)
      if (codepage_char(static_cast<uint8_t>(b), cp) == u) return static_cast<uint8_t>(b);
    return '_';
  }
  // From U+00C0: the capitals, and the small letters as their capitals.
  static const uint8_t kCapitals[32] = {0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80,
                                        0xD4, 0x90, 0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8,
                                        0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x00,
                                        0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE8, 0xE1};
  if (c < 0xC0 || c > 0xFF) return '_';
  uint32_t k = c - 0xC0;
  if (c >= 0xE0 && c != 0xF7 && c != 0xFF) k -= 0x20;  // small letters
  if (c == 0xDF) return 0xE1;                          // sharp s has no capital
  uint8_t v = c == 0xD7 || c == 0xF7 || c == 0xFF ? 0 : kCapitals[k];
  return v ? v : '_';
}

// The basis of the alias of a long name, as FAT's long-name tools make it:
// blanks and leading dots dropped, the name before the last dot without its
// dots and the extension after it, in capitals, what an 8.3 name cannot hold
// as '_'; base up to 8 and extension up to 3 characters. False when the
// basis loses some of the name (a blank, a dot, a character cut off or one
// of ASCII that an 8.3 name cannot hold): the alias then takes "~N".
bool alias_basis(const std::string& name, std::string& base, std::string& ext, int cp) {
  size_t start = name.find_first_not_of(". ");
  std::string s = start == std::string::npos ? "" : name.substr(start);
  bool whole = start == 0;
  size_t dot = s.rfind('.');
  auto keep = [&whole, cp](const std::string& part, size_t most) {
    std::string out;
    for (size_t i = 0; i < part.size();) {
      uint32_t c = next_char(part, i);
      if (out.size() == most || c == ' ' || c == '.') {
        whole = false;
        if (out.size() == most) break;
        continue;
      }
      if (c >= 0x80) {
        // One character of UTF-8 stands for one character of the alias:
        // a Latin-1 letter as its capital in the code page, any other '_'.
        out += static_cast<char>(codepage_capital(c, cp));
        continue;
      }
      char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      bool fits = valid83(std::string(1, u));
      whole = whole && fits;
      out += fits ? u : '_';
    }
    return out;
  };
  base = keep(dot == std::string::npos ? s : s.substr(0, dot), 8);
  ext = dot == std::string::npos ? "" : keep(s.substr(dot + 1), 3);
  if (dot != std::string::npos && ext.empty()) whole = false;
  if (base.empty()) base = "_", whole = false;
  return whole;
}

// A byte of an 8.3 slot's name as a DOS name shows it: upper case; bytes
// that cannot stand in a DOS name (controls, slashes) as '_'.
constexpr uint8_t shown_byte(uint8_t c) {
  if (c < 0x20 || c == '/' || c == '\\') return '_';
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
  return c;
}

// shown_byte of every byte, for the check of the whole volume, which shows
// every name of the disk.
constexpr std::array<uint8_t, 256> kShown = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) t[static_cast<size_t>(c)] = shown_byte(static_cast<uint8_t>(c));
  return t;
}();

// The DOS name of an 8.3 slot: its bytes as shown, blanks trimmed, "NAME.EXT".
void slot_name(const uint8_t* p, char out[13]) {
  auto shown = [](uint8_t c) { return static_cast<char>(shown_byte(c)); };
  int n = 0;
  int base_len = 8;
  while (base_len > 0 && p[base_len - 1] == ' ') base_len--;
  for (int i = 0; i < base_len; i++) out[n++] = shown(i == 0 && p[0] == 0x05 ? kDeleted : p[i]);
  if (n == 0) out[n++] = '_';
  int ext_len = 3;
  while (ext_len > 0 && p[8 + ext_len - 1] == ' ') ext_len--;
  if (ext_len > 0) {
    out[n++] = '.';
    for (int i = 0; i < ext_len; i++) out[n++] = shown(p[8 + i]);
  }
  out[n] = '\0';
}

// A slot's name as slot_name shows it, as two numbers: two slots show one
// name when their keys are equal.
void name_key(const uint8_t* p, uint64_t key[2]) {
  uint8_t b[16] = {};
  b[0] = kShown[p[0] == 0x05 ? kDeleted : p[0]];
  for (int i = 1; i < 11; i++) b[i] = kShown[p[i]];
  if (memcmp(b, "        ", 8) == 0) b[0] = '_';
  memcpy(key, b, sizeof b);
}

// The 11 bytes of a slot's name from "NAME.EXT".
void pack_name(const char* name, uint8_t* p) {
  memset(p, ' ', 11);
  const char* dot = strchr(name, '.');
  size_t base = dot ? static_cast<size_t>(dot - name) : strlen(name);
  memcpy(p, name, std::min<size_t>(base, 8));
  if (dot) memcpy(p + 8, dot + 1, std::min<size_t>(strlen(dot + 1), 3));
  if (p[0] == kDeleted) p[0] = 0x05;
}

void now_stamp(uint16_t* date, uint16_t* time) {
  pack_time(static_cast<int64_t>(::time(nullptr)), date, time);
}

// True when name has the shape of an 8.3 name (a base of 1 to 8 and an
// extension of up to 3 characters, one dot at most) and no blank or
// lower-case letter.
bool codepage83(const char* name) {
  const char* dot = strchr(name, '.');
  size_t len = strlen(name);
  for (const char* c = name; *c; c++)
    if (*c == ' ' || (*c >= 'a' && *c <= 'z')) return false;
  if (dot == nullptr) return len >= 1 && len <= 8;
  return dot > name && dot - name <= 8 && len - static_cast<size_t>(dot - name) - 1 <= 3 &&
         strchr(dot + 1, '.') == nullptr;
}

uint32_t slot_cluster(const uint8_t* p, int bits) {
  return get16(p + 26) | (bits == 32 ? uint32_t{get16(p + 20)} << 16 : 0);
}

bool has_dot_entries(const uint8_t* slots, size_t nslots) {
  return nslots >= 2 && memcmp(slots, ".          ", 11) == 0 &&
         memcmp(slots + kSlot, "..         ", 11) == 0 && (slots[11] & FA_DIREC) &&
         (slots[kSlot + 11] & FA_DIREC);
}

void stamp_slot(uint8_t* slot, uint16_t date, uint16_t time) {
  put16(slot + 14, time);
  put16(slot + 16, date);
  put16(slot + 18, date);
  put16(slot + 22, time);
  put16(slot + 24, date);
}

}  // namespace dos::detail::fat
