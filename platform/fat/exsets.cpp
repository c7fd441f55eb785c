// exFAT entry sets: their checksums and a name's hash, timestamps with their 10 ms and UTC offset,
// a new set as the Linux exFAT driver makes one, a set made to say what its file is now, free
// slots, and the names a directory's entries compare and are shown by.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fat/exfat.h"
#include "platform/fat/slots.h"
#include "platform/names.h"

namespace dos::detail::fat {

namespace {

uint32_t rotate_add32(uint32_t sum, uint8_t b) {
  return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
}
uint16_t rotate_add16(uint16_t sum, uint8_t b) {
  return static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
}

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The hash a stream extension keeps of its name: over the name's UTF-16
// units in upper case, low byte first.
uint16_t name_hash(const std::vector<uint16_t>& key) {
  uint16_t h = 0;
  for (uint16_t c : key) {
    h = rotate_add16(h, static_cast<uint8_t>(c));
    h = rotate_add16(h, static_cast<uint8_t>(c >> 8));
  }
  return h;
}

}  // namespace

// The checksums of the boot region and of an entry set: a rotate right by
// one and an add, over every byte but those that hold flags or the sum.
uint32_t boot_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = rotate_add32(sum, p[i]);
  }
  return sum;
}

uint16_t set_checksum(const uint8_t* p, size_t n) {
  uint16_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    if (i == 2 || i == 3) continue;
    sum = rotate_add16(sum, p[i]);
  }
  return sum;
}

uint32_t table_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = rotate_add32(sum, p[i]);
  return sum;
}

// A stamp taken at a known offset from UTC (the offset's high bit set; 15
// minutes a step, signed) is shown in this system's local time; one
// without is local time already.
void shown_time(uint32_t stamp, uint8_t offset, uint16_t* date, uint16_t* time) {
  *date = static_cast<uint16_t>(stamp >> 16);
  *time = static_cast<uint16_t>(stamp & 0xFFFF);
  if (!(offset & 0x80)) return;
  int minutes = (static_cast<int8_t>(static_cast<uint8_t>(offset << 1)) >> 1) * 15;
  struct tm tm = {};
  tm.tm_year = 80 + (*date >> 9);
  tm.tm_mon = ((*date >> 5) & 0x0F) - 1;
  tm.tm_mday = *date & 0x1F;
  tm.tm_hour = *time >> 11;
  tm.tm_min = (*time >> 5) & 0x3F;
  tm.tm_sec = (*time & 0x1F) * 2;
  if (tm.tm_mon < 0 || tm.tm_mday == 0) return;
  int64_t utc = static_cast<int64_t>(timegm(&tm)) - int64_t{minutes} * 60;
  pack_time(utc, date, time);
}

// When a stamp was taken, in 10 ms from 1980, as far as its offset from UTC
// tells (a stamp without one counts as UTC): entries compare by it in the
// order they were made. Worked from the date's fields alone, with no look
// at the time zone, as it is asked of every entry a directory holds.
int64_t stamp_key(uint32_t stamp, uint8_t ms10, uint8_t offset) {
  int64_t y = 1980 + (stamp >> 25), m = (stamp >> 21) & 0x0F, d = (stamp >> 16) & 0x1F;
  if (m < 1 || m > 12) m = 1;
  // Days from 1 March of year 0 (a civil calendar, leap days at the end).
  y -= m <= 2;
  int64_t era = y / 400, yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t secs = days * 86400 + ((stamp >> 11) & 0x1F) * 3600 + ((stamp >> 5) & 0x3F) * 60 +
                 (stamp & 0x1F) * 2;
  if (offset & 0x80) secs -= (static_cast<int8_t>(static_cast<uint8_t>(offset << 1)) >> 1) * 900;
  return secs * 100 + ms10;
}

Stamp stamp_of(int64_t sec, int64_t nsec) {
  Stamp s;
  uint16_t date = 0, time = 0;
  pack_time(sec, &date, &time);
  s.stamp = uint32_t{date} << 16 | time;
  time_t t = static_cast<time_t>(sec);
  struct tm tm = {};
  long gmtoff = 0;
  if (localtime_r(&t, &tm) != nullptr) gmtoff = tm.tm_gmtoff;
  s.ms10 = static_cast<uint8_t>((((sec + gmtoff) % 2 + 2) % 2) * 100 + nsec / 10000000);
  s.offset = static_cast<uint8_t>(0x80 | ((gmtoff / 900) & 0x7F));
  return s;
}

// A new entry set for name: the file entry, its stream extension and its
// name entries, as the Linux driver makes them (all three stamps alike,
// clusters allocated as one run).
std::vector<uint8_t> ExfatDrive::new_set(const std::vector<uint16_t>& units, uint8_t attrib,
                                         const Extent& x, const Stamp& made) {
  size_t names = (units.size() + 14) / 15;
  std::vector<uint8_t> b((names + 2) * kSlot, 0);
  uint8_t* p = b.data();
  p[0] = kExFile;
  p[1] = static_cast<uint8_t>(names + 1);
  put16(p + 4, attrib);
  for (int at : {8, 12, 16}) put32(p + at, made.stamp);
  p[20] = p[21] = made.ms10;
  p[22] = p[23] = p[24] = made.offset;
  uint8_t* s = p + kSlot;
  s[0] = kExStream;
  s[1] = static_cast<uint8_t>(kExAllocation | (x.contiguous ? kExNoChain : 0));
  s[3] = static_cast<uint8_t>(units.size());
  put16(s + 4, name_hash(key_of(units)));
  put64(s + 8, x.valid);
  put32(s + 20, x.first);
  put64(s + 24, x.size);
  for (size_t k = 0; k < names; k++) {
    uint8_t* q = p + (k + 2) * kSlot;
    q[0] = kExName;
    for (size_t u = 0; u < 15 && k * 15 + u < units.size(); u++)
      put16(q + 2 + 2 * u, units[k * 15 + u]);
  }
  put16(p + 2, set_checksum(p, b.size()));
  return b;
}

// The set of entries[i] made to say what the entry is now: its attributes,
// its data (first cluster, lengths, whether it has a FAT chain) and, given
// one, its modification stamp; and its checksum.
void ExfatDrive::refill(ExfatDir& d, size_t i, const Stamp* modified) {
  const ExfatDir::Place& pl = d.places[i];
  uint8_t* p = d.slot(pl.slot);
  put16(p + 4, (get16(p + 4) & ~0x37u) | (d.entries[i].attrib & 0x37u));
  if (modified != nullptr) {
    put32(p + 12, modified->stamp);
    p[21] = modified->ms10;
    p[23] = modified->offset;
  }
  uint8_t* s = p + kSlot;
  s[1] = static_cast<uint8_t>((s[1] & ~3u) | kExAllocation | (pl.x.contiguous ? kExNoChain : 0));
  put64(s + 8, pl.x.valid);
  put32(s + 20, pl.x.first);
  put64(s + 24, pl.x.size);
  put16(p + 2, set_checksum(p, (size_t{pl.count} + 1) * kSlot));
}

// The first run of n free slots of d (never in use, or of a deleted set)
// that lies in two clusters at most, as fsck.exfat reads a set (a long
// name's set of up to 19 slots can span three of 512 bytes); -1 where it
// has none. Past the directory's last entry, where no set may follow a
// free slot never used, one that would span three starts at the next
// cluster instead: the *pad slots before it are to be marked deleted.
int ExfatDrive::free_run(ExfatDir& d, uint32_t n, uint32_t* pad) {
  uint32_t per = v_->g.csize / kSlot;
  auto fits = [&](uint32_t at) { return (at + n - 1) / per - at / per <= 1; };
  *pad = 0;
  uint32_t run = 0;
  for (uint32_t s = 0; s < d.nslots(); s++) {
    uint8_t type = d.slot(s)[0];
    if (type == kExEnd) {
      uint32_t at = s - run;
      if (!fits(at)) {
        *pad = (at / per + 1) * per - at;
        at += *pad;
      }
      return d.nslots() >= at + n ? static_cast<int>(at) : -1;
    }
    run = (type & kExInUse) ? 0 : run + 1;
    if (run >= n && fits(s + 1 - n)) return static_cast<int>(s + 1 - n);
  }
  return -1;
}

// Whether d holds an entry of name, as the volume compares names: through
// its up-case table.
bool ExfatDrive::name_taken(ExfatDir& d, const std::string& name) {
  if (!d.keyed) {
    for (size_t i = 0; i < d.entries.size(); i++)
      if (!d.entries[i].gone && d.places[i].count > 0) d.keys.insert(key_text(d.entries[i].host));
    d.keyed = true;
  }
  return d.keys.count(key_text(name)) != 0;
}

std::u16string ExfatDrive::key_text(const std::string& name) {
  std::vector<uint16_t> units;
  utf8_to_utf16(name, units);
  std::vector<uint16_t> k = key_of(units);
  return std::u16string(k.begin(), k.end());
}

// The 8.3 name a new entry of name is shown by: by the one rule of long
// names, having come last, and like no name shown in d now.
std::string ExfatDrive::shown_name(ExfatDir& d, const std::string& name) {
  std::vector<std::string> names;
  std::vector<Arrival> arrivals;
  for (size_t i = 0; i < d.entries.size(); i++) {
    if (d.entries[i].gone || (d.places[i].count == 0 && !(d.entries[i].attrib & FA_LABEL)))
      continue;
    names.push_back(d.entries[i].host);
    arrivals.push_back({d.places[i].made, d.places[i].slot});
  }
  names.push_back(name);
  arrivals.push_back({INT64_MAX, UINT64_MAX});
  std::string shown = short_names(names, [&](size_t k) { return arrivals[k]; }).back();
  auto taken = [&](const std::string& s) {
    for (const Entry& e : d.entries)
      if (!e.gone && s == e.name) return true;
    return false;
  };
  for (unsigned seed = 1; taken(shown) && seed < 1000; seed++) shown = alias_of(name, seed);
  return shown;
}

// The creation stamp of an entry made now: later than any this run gave,
// so that entries made in one run arrive in the order they were made.
Stamp ExfatDrive::made_now(int64_t* arrival) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t at =
      static_cast<uint64_t>(ts.tv_sec) * 100 + static_cast<uint64_t>(ts.tv_nsec / 10000000);
  if (at <= last_made_) at = last_made_ + 1;
  last_made_ = at;
  Stamp s = stamp_of(static_cast<int64_t>(at / 100), static_cast<int64_t>(at % 100) * 10000000);
  *arrival = stamp_key(s.stamp, s.ms10, s.offset);
  return s;
}

}  // namespace dos::detail::fat
