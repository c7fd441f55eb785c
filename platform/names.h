// 8.3 names: validity, the FCB-style wildcard match, and the short names a
// host directory's entries are shown by.
#pragma once

#include <string>
#include <vector>

namespace dos::detail {

// True when name (already upper case) is a valid DOS 8.3 name: a base of 1
// to 8 and an optional extension of 1 to 3 characters that DOS allows in
// names, no wildcards. "." and ".." are not names.
bool valid83(const std::string& name);

// The 11-character FCB form of a search pattern: name and extension padded
// with blanks, '*' filling the rest of its field with '?', what follows '*'
// inside a field ignored; no dot means an empty extension.
std::string fcb_pattern(const std::string& pattern);
// True when the 8.3 name (or "." or "..") matches an FCB pattern; '?'
// matches any character or the padding, case-insensitively.
bool fcb_match(const std::string& fcb, const std::string& name);

// The names the entries of one host directory are shown by, in the order of
// host_names: a name that is a valid 8.3 name once upper-cased, and unique
// so, is that; every other gets an alias BASIS~N.EXT, numbered in byte order
// of the host names so that the same directory gives the same aliases.
std::vector<std::string> short_names(const std::vector<std::string>& host_names);

// Upper case, ASCII letters only.
std::string upper(std::string s);

}  // namespace dos::detail
