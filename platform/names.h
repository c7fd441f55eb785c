// 8.3 names: validity, the FCB-style wildcard match, the whole-name match of
// long names, and the short names a host directory's entries are shown by.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dos::detail {

// True when name (already upper case) is a valid DOS 8.3 name: a base of 1
// to 8 and an optional extension of 1 to 3 characters that DOS allows in
// names, no wildcards. "." and ".." are not names.
bool valid83(const std::string& name);
// True when name, its letters taken in capitals, is a valid 8.3 name; no
// string is built.
bool fits83(const std::string& name);
// True when c may stand in a DOS name as it is.
bool namechar(char c);
inline char upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The 11-character FCB form of a search pattern: name and extension padded
// with blanks, '*' filling the rest of its field with '?', what follows '*'
// inside a field ignored; no dot means an empty extension.
std::string fcb_pattern(const std::string& pattern);
// True when the 8.3 name (or "." or "..") matches an FCB pattern; '?'
// matches any character or the padding, case-insensitively.
bool fcb_match(const std::string& fcb, const std::string& name);
bool fcb_match(const std::string& fcb, const char* name);

// True when text (any case) is shaped as an 8.3 name or pattern: a base of 1
// to 8 and an extension of up to 3 characters that DOS allows in names, or
// '*' and '?', at most one dot; "." and ".." too. Such a filespec or path
// component matches the FCB way against 8.3 names; any other is a long name
// and matches whole names (long_match).
bool shaped83(const std::string& text);

// True when a long name or pattern matches name as a whole, case-insensitively
// (the letters of every alphabet): '*' matches any run of characters, '?'
// exactly one; a character is one UTF-8 sequence, or one byte of a name in
// another encoding.
bool long_match(const std::string& pattern, const std::string& name);
// True when a long name matches an 8.3 name or pattern (shaped83) field by
// field, the FCB way but with fields of any length: the long name's base and
// extension split at its last dot (a leading dot belongs to the base), the
// pattern's as fcb_pattern splits them. In a pattern field '*' matches the
// rest of the field, '?' one character or the field's end, any other
// character itself in either case (the letters of every alphabet); a long
// field longer than its pattern field matches only through '*'. So "IMG_*.JPG"
// matches "IMG_20240101_000123.jpg" and "INDEX.HTM" never "index.html".
bool field_match(const std::string& pattern, const std::string& name);
// True when an entry shown by the 8.3 name shown stands for the long name
// host: host is set and is not shown itself up to case.
bool aliased(const std::string& host, const char* shown);
// The one UTF-8 decoder of the platform: the character at s[i], i moved
// past it: the code point of a UTF-8 sequence, or a byte that starts none
// (a name in another encoding) as kStrayByte + the byte, kept apart from
// every code point.
constexpr uint32_t kStrayByte = 0x110000;
uint32_t next_char(const std::string& s, size_t& i);
// Appends the UTF-8 sequence of the code point c to out.
void append_utf8(std::string& out, uint32_t c);

// A long name as long names are told apart: its letters in upper case, of
// every alphabet ("RÉSUMÉ.PDF" for "Résumé.pdf"), bytes that are no UTF-8
// kept as they are.
std::string fold(const std::string& name);
// True when two names are the same but for the case of their letters.
bool same_name(const std::string& a, const std::string& b);
bool same_name(const std::string& a, const char* b);

// True when name may stand as a new long name: not empty, not all blanks,
// not "." or "..", and free of the characters no name holds (control
// characters, \ / : * ? " < > |).
bool long_name_allowed(const std::string& name);

// The alias of a host name that is not shown as itself: up to two of its
// leading characters, '~', a base-36 hash of the whole name filling the
// basis to eight characters, and up to three characters of its extension
// ("IM~3KX9Q.JPG"). It depends on the name alone; seed picks another hash
// for names whose aliases collide in one directory.
std::string alias_of(const std::string& host_name, unsigned seed = 0);

// When an entry came into its folder, as far as the host tells: its birth
// time (0 where the file system keeps none), then its inode number.
using Arrival = std::pair<int64_t, uint64_t>;

// The names the entries of one host directory are shown by, in the order of
// host_names: a name that is a valid 8.3 name once upper-cased, and unique
// so, is that; of case twins (readme.txt, README.TXT) only the one spelled
// so already (README.TXT); every other gets alias_of(name). Where names
// collide (two aliases, or an alias and a name shown as itself, such as a
// file named ST~UGVFB.TXT beside the one that alias stands for), the entry
// that came first (arrival(i), asked of those entries only; then byte order
// of the host names) keeps its name and the later ones take the first free
// of their aliases, seeds 0, 1, 2, ...: a name arriving never moves the
// name of an entry that was there before it.
std::vector<std::string> short_names(const std::vector<std::string>& host_names,
                                     const std::function<Arrival(size_t)>& arrival = {});

// The code pages an image's 8.3 names are stored in: 850 (as mtools takes
// them) unless its drive names 437. Each image drive has its own.
// The character a byte stands for in code page cp; the bytes of a UTF-8
// name in it, "" where a character has none.
uint32_t codepage_char(uint8_t b, int cp);
std::string to_codepage(const std::string& utf8, int cp);
// Text on its way to a UTF-8 terminal or file: UTF-8 as it is, and every
// byte that starts no UTF-8 sequence (an 8.3 name of an image, stored in
// code page cp) as the character it stands for there. One byte is one
// character either way, so columns padded by bytes still line up.
std::string codepage_display(const char* p, size_t n, int cp);

// Upper case, ASCII letters only.
std::string upper(std::string s);

}  // namespace dos::detail
