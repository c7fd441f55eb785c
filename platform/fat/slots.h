// Names in directory slots: an 8.3 slot's name as DOS shows it, its case
// flags, long names in UTF-16 across their slots, 8.3 names in the volume's
// code page, and the aliases of long names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dos::detail::fat {

// The case flags of byte 12: the name, the extension in small letters.
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExt = 0x10;
constexpr uint32_t kMaxLong = 255;  // UTF-16 units in a long name

// An 8.3 name with the parts its case flags mark in small letters.
std::string flagged_name(const char* name, uint8_t flags);
// The case flags a typed 8.3 name keeps: each part of it that has small
// letters and no capitals; 0 when a part mixes them (stored in capitals).
uint8_t case_flags(const char* typed);

bool live_long_slot(const uint8_t* p);  // a long-name slot in use
bool is_dot_name(const uint8_t* p);     // "." or ".."
// The checksum of an 8.3 name that its long-name slots carry.
uint8_t name_checksum(const uint8_t* p);

// UTF-8 as UTF-16; false for bytes that are not UTF-8. UTF-16 as UTF-8, a
// surrogate without its partner as U+FFFD.
bool utf8_to_utf16(const std::string& s, std::vector<uint16_t>& out);
std::string utf16_to_utf8(const std::vector<uint16_t>& u);
// The long name that the slots first..last - 1 of raw give the 8.3 slot at
// last, or "" where they do not form one.
std::string long_name_of(const uint8_t* raw, uint32_t first, uint32_t last);
// The long-name slots of name for the 8.3 slot short_slot, in the order
// they stand before it.
std::vector<uint8_t> long_slots(const std::vector<uint16_t>& name, const uint8_t* short_slot);

// An 8.3 name holding bytes of the volume's code page as UTF-8; "" for a
// name of ASCII alone.
std::string codepage_name(const char* name, int cp);
// True when name has the shape of an 8.3 name and no blank or small letter.
bool codepage83(const char* name);
// The basis of the alias of a long name; false when it loses some of the
// name, so that the alias takes "~N".
bool alias_basis(const std::string& name, std::string& base, std::string& ext, int cp);

// The DOS name of an 8.3 slot: "NAME.EXT", as shown.
void slot_name(const uint8_t* p, char out[13]);
// A slot's name as slot_name shows it, as two numbers: two slots show one
// name when their keys are equal.
void name_key(const uint8_t* p, uint64_t key[2]);
// The 11 bytes of a slot's name from "NAME.EXT".
void pack_name(const char* name, uint8_t* p);

// The first cluster an 8.3 slot gives, of a volume of bits 12, 16 or 32.
uint32_t slot_cluster(const uint8_t* p, int bits);
// True when a subdirectory's slots begin with its "." and "..".
bool has_dot_entries(const uint8_t* slots, size_t nslots);
// Stamps an 8.3 slot made now (date and time packed): created, accessed
// and written.
void stamp_slot(uint8_t* slot, uint16_t date, uint16_t time);
void now_stamp(uint16_t* date, uint16_t* time);

}  // namespace dos::detail::fat
