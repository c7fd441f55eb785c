// branchkit complete: the words that can stand where the shell's cursor
// is, for the shells' tab completion (see shellinit.cpp).
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "branchkit/companion.h"
#include "platform/companion.h"
#include "platform/dos.h"

namespace companion {

namespace {

// Completion: `branchkit complete WORDS...` prints, one a line, the words
// that can stand for the last of WORDS (a command line as the shell splits
// and unquotes it, the command first). A directory in a filespec ends in a
// backslash, so that the next name can follow it; one given as a directory
// does not. `branchkit complete --bash LINE CUR`
// takes the line up to the cursor as typed, and prints what bash puts in
// place of CUR, the text bash took as the word: CUR and the rest, quoted as
// the word is quoted where the cursor stands. `branchkit complete --zsh
// LINE` prints the rest that follows what is typed, a tab and the name the
// word ends in (as zsh lists files; a directory with its backslash), for zsh
// to add the rest to the word as it stands on the line. Nothing is written, the machine state
// included.

const char* const subcommands[] = {"drives", "mount", "unmount", "use", "shell-init"};
const char* const shells[] = {"bash", "fish", "zsh"};

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (toupper(static_cast<unsigned char>(s[i])) != toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// A name put after what the user typed takes the case of the typing: small
// letters when the word (past its drive letter) has small ones and no
// capitals.
std::string in_case_of(const std::string& typed, std::string rest) {
  bool lower = false, capital = false;
  for (char c : typed.substr(typed.size() >= 2 && typed[1] == ':' ? 2 : 0)) {
    lower = lower || islower(static_cast<unsigned char>(c));
    capital = capital || isupper(static_cast<unsigned char>(c));
  }
  if (lower && !capital)
    for (char& c : rest) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return rest;
}

// The drive and directories a word begins with, up to the name it ends in:
// "C:\\SUB\\" of "C:\\SUB\\DA", "C:" of "C:DA".
std::string head_of(const std::string& word) {
  size_t cut = word.find_last_of('\\');
  if (cut == std::string::npos) cut = word.size() >= 2 && word[1] == ':' ? 1 : std::string::npos;
  return cut == std::string::npos ? "" : word.substr(0, cut + 1);
}

// True when a name can be typed as the last part of a DOS path and then
// names its entry: no backslash, no wildcard, no control character, and
// no colon where it would read as a drive.
bool typable(const std::string& name) {
  if (name.empty() || (name.size() >= 2 && name[1] == ':')) return false;
  for (char c : name)
    if (c == '\\' || c == '*' || c == '?' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The entries of the DOS directory the word names, that begin as its last
// part: directories only, or files too. A word with a wildcard or a switch
// is a filespec being written: it gets nothing.
void dos_names(const std::string& word, bool dirs_only, std::vector<std::string>* out) {
  if (word.find_first_of("*?/") != std::string::npos) return;
  std::string head = head_of(word);
  std::string prefix = word.substr(head.size());
  if (head.size() >= 2 && head[1] == ':' && drive_letter(head.c_str()) < 0) return;
  if (head.size() >= 2 && head[1] == ':' && !dos::companion::present(drive_letter(head.c_str())))
    return;
  dos::ffblk f;
  std::string pattern = head + "*.*";
  int attrib = dos::FA_DIREC | dos::FA_HIDDEN | dos::FA_SYSTEM | dos::FA_RDONLY;
  for (int r = dos::findfirst(pattern.c_str(), &f, attrib); r == 0; r = dos::findnext(&f)) {
    std::string name = f.ff_name;
    bool dir = (f.ff_attrib & dos::FA_DIREC) != 0;
    if (name == "." || name == ".." || (dirs_only && !dir)) continue;
    // Hidden entries come once their name is begun.
    if ((f.ff_attrib & dos::FA_HIDDEN) != 0 && prefix.empty()) continue;
    // An entry with a name of its own (a host name, a VFAT name) is offered
    // under it whole, as typing it names the entry: "Projects" for "pr".
    // Its 8.3 name where only that begins as typed, or where the own name
    // could not be typed as one word of a DOS path (a backslash, a drive,
    // wildcards or control characters in it); an 8.3 name keeps the case
    // the user began with.
    std::string own = f.ff_own;
    if (own != name && typable(own) && starts_with_nocase(own, prefix))
      out->push_back(head + own + (dir ? "\\" : ""));
    else if (starts_with_nocase(name, prefix))
      out->push_back(word + in_case_of(word, name.substr(prefix.size())) + (dir ? "\\" : ""));
  }
}

void words_from(const char* const* list, size_t n, const std::string& word,
                std::vector<std::string>* out) {
  for (size_t i = 0; i < n; i++)
    if (starts_with_nocase(list[i], word)) out->push_back(word + (list[i] + word.size()));
}

// The drives of the table ("C:"), or those not in it, that begin as word.
void drive_names(const std::string& word, bool present, std::vector<std::string>* out) {
  for (int d = 0; d < 26; d++) {
    std::string name = std::string(1, static_cast<char>('A' + d)) + ":";
    if (dos::companion::present(d) == present && starts_with_nocase(name, word))
      out->push_back(word + in_case_of(word, name.substr(word.size())));
  }
}

// The words that can stand for the last of words; *host when a host path
// stands there, which the shell completes itself, and *bare when the word
// names a directory, where a directory is offered without its backslash:
// `hop SUB\` would look for a directory without a name.
std::vector<std::string> candidates(const std::vector<std::string>& words, bool* host, bool* bare) {
  std::vector<std::string> out;
  *host = false;
  *bare = false;
  if (words.size() < 2) return out;
  std::string cmd = words[0].substr(words[0].find_last_of('/') + 1);
  const std::string& word = words.back();
  size_t n = words.size();
  if (cmd == "branchkit") {
    std::string sub = words[1];
    for (const char* u : utilities)
      if (n >= 3 && sub == u) return candidates({words.begin() + 1, words.end()}, host, bare);
    if (n == 2) {
      words_from(subcommands, std::size(subcommands), word, &out);
      words_from(utilities, std::size(utilities), word, &out);
    } else if (n == 3 && sub == "shell-init") {
      words_from(shells, std::size(shells), word, &out);
    } else if (n == 3 && sub == "unmount") {
      drive_names(word, true, &out);
    } else if (n == 3 && sub == "mount") {
      drive_names(word, false, &out);
    } else if (n == 4 && sub == "mount") {
      *host = true;
    } else if (n == 3 && sub == "use") {
      if (word.size() < 2 || word[1] != ':') {
        drive_names(word, true, &out);
      } else {
        *bare = true;
        dos_names(word, true, &out);
      }
    }
    return out;
  }
  for (const char* u : utilities) {
    if (cmd != u) continue;
    std::string t = cmd;
    *bare = t == "hop" || t == "burrow" || t == "size" || t == "raze";
    dos_names(word, *bare, &out);
  }
  return out;
}

// How the cursor stands in the word being typed.
enum class Quote { none, single, dbl };

// Splits a command line as sh does, into unquoted words; the last word is
// the one the line ends in (empty after a blank). A ; | & ( ) < > outside
// quotes starts a new command.
std::vector<std::string> shell_words(const std::string& line, Quote* quote) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  Quote q = Quote::none;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (q == Quote::single) {
      if (c == '\'')
        q = Quote::none;
      else
        word += c;
    } else if (q == Quote::dbl) {
      if (c == '"') {
        q = Quote::none;
      } else if (c == '\\' && i + 1 < line.size() && strchr("$`\"\\\n", line[i + 1]) != nullptr) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '\\') {
      in_word = true;
      if (i + 1 < line.size()) word += line[++i];
    } else if (c == '\'' || c == '"') {
      in_word = true;
      q = c == '\'' ? Quote::single : Quote::dbl;
    } else if (c == ' ' || c == '\t' || c == '\n' || strchr(";|&()<>", c) != nullptr) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      if (c != ' ' && c != '\t') words.clear();
    } else {
      in_word = true;
      word += c;
    }
  }
  words.push_back(word);
  *quote = q;
  return words;
}

// Text as it must be typed where the cursor stands, quoted as it is there.
std::string quoted_for(const std::string& text, Quote q) {
  std::string out;
  for (char c : text) {
    if (q == Quote::single)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    else if (q == Quote::dbl)
      out += strchr("$`\"\\", c) != nullptr ? std::string("\\") + c : std::string(1, c);
    else
      out += strchr(" \t\n\\'\"$`;&|()<>*?[]!{}", c) != nullptr ? std::string("\\") + c
                                                                : std::string(1, c);
  }
  return out;
}

}  // namespace

int complete(int argc, char** argv) {
  dos::companion::load(dos::companion::Use::completion);
  std::vector<std::string> words;
  std::string mode = argc > 2 ? argv[2] : "";
  Quote quote = Quote::none;
  if ((mode == "--bash" && argc == 5) || (mode == "--zsh" && argc == 4)) {
    words = shell_words(argv[3], &quote);
  } else {
    // Fish: --quoted when the word stands inside quotes.
    if (mode == "--quoted") quote = Quote::single;
    for (int i = mode == "--" || mode == "--quoted" ? 3 : 2; i < argc; i++)
      words.push_back(argv[i]);
  }
  bool host = false, bare = false;
  std::vector<std::string> found = candidates(words, &host, &bare);
  bool bash = mode == "--bash" && argc == 5;
  // Readline closes an open quote after the one word it completes, and the
  // next level of a folder could not be completed: where a folder is the
  // one word inside quotes, its entries are offered with it, so the folder
  // is put in as their common start, the quote left open, and the next Tab
  // lists what it holds.
  bool one_folder = found.size() == 1 && found[0].back() == '\\';
  // Fish does the same for a word inside quotes.
  if ((bash || mode == "--quoted") && quote != Quote::none && one_folder && !bare)
    dos_names(found[0], false, &found);
  // Bash hands on as the word only what follows the last ':' of a word
  // outside quotes.
  const std::string& typed = words.back();
  size_t colon = bash && quote == Quote::none ? typed.rfind(':') : std::string::npos;
  size_t from = colon == std::string::npos ? 0 : colon + 1;
  for (const std::string& c : found) {
    bool dir = c.back() == '\\';
    std::string whole = bare && dir ? c.substr(0, c.size() - 1) : c;
    if (bash)
      dos::printf("%s\n", quoted_for(whole.substr(from), quote).c_str());
    else if (mode == "--zsh")
      dos::printf("%s\t%s\n", whole.c_str(), c.substr(head_of(typed).size()).c_str());
    else
      dos::printf("%s\n", whole.c_str());
  }
  // 3: a host path stands here; 4: the one word offered is a directory,
  // to be followed by a backslash and more rather than a blank.
  if (host) return 3;
  return one_folder ? 4 : 0;
}

}  // namespace companion
