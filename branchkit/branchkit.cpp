// branchkit: the companion command that serves the machine the utilities
// run on: its drive table, its current drive and directories, and the
// shell functions that let a utility change the shell's own directory.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/companion.h"
#include "platform/dos.h"

namespace {

int usage() {
  dos::printf(
      "Usage:  branchkit drives              show the drives and their current directories\n"
      "        branchkit mount X: PATH       make a host folder or FAT image drive X:\n"
      "        branchkit mount X: DISK --partition N\n"
      "                                      make partition N of a disk image drive X:\n"
      "                                      (--whole-disk: the volume at the disk's first\n"
      "                                      sector, whatever its partition table holds;\n"
      "                                      --codepage 437: its 8.3 names in code page 437)\n"
      "        branchkit unmount X:          take drive X: out of the table\n"
      "        branchkit use X:[\\PATH]       make X: (and PATH on it) current\n"
      "        branchkit shell-init SHELL    print the shell functions and completion\n"
      "                                      for bash, zsh or fish\n"
      "        branchkit UTILITY [ARGS]      run roster, sweep, size, raze, clear,\n"
      "                                      scatter, hop or burrow\n");
  return 1;
}

// "X:" or "x:" names a drive; -1 otherwise.
int drive_letter(const char* s) {
  if (s == nullptr || s[0] == '\0' || s[1] != ':') return -1;
  int c = toupper(static_cast<unsigned char>(s[0]));
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

// The drive an argument that must be just "X:" names; a word that is not
// one ends the run with a message and the usage screen's exit code.
int drive_argument(const char* s) {
  int d = drive_letter(s);
  if (d >= 0 && s[2] == '\0') return d;
  std::fprintf(stderr, "branchkit: %s is not a drive letter (give A: to Z:)\n", s);
  std::exit(1);
}

int drives() {
  for (const dos::companion::DriveView& v : dos::companion::drives()) {
    char mark = v.current ? '*' : ' ';
    char letter = static_cast<char>('A' + v.drive);
    if (!v.missing.empty()) {
      dos::printf("%c %c: %-6s %-40s %s\n", mark, letter, "absent", v.host.c_str(),
                  ("not available: " + v.missing).c_str());
      continue;
    }
    std::string host = v.host;
    if (v.partition > 0) host += " (partition " + std::to_string(v.partition) + ")";
    if (v.partition < 0) host += " (whole disk)";
    if (v.codepage != 850) host += " (code page " + std::to_string(v.codepage) + ")";
    dos::companion::show_codepage(v.image ? v.codepage : 0);
    dos::printf("%c %c: %-6s %-40s %s\n", mark, letter, v.image ? "image" : "folder", host.c_str(),
                v.cwd.c_str());
  }
  return 0;
}

// A drive or directory that is not there is a platform failure, as for
// unmount: exit code 2, nothing changed.
int use(const char* arg) {
  int d = drive_letter(arg);
  if (d < 0) {
    std::fprintf(stderr, "branchkit: %s does not start with a drive letter (A: to Z:)\n", arg);
    return 1;
  }
  if (!dos::companion::present(d))
    dos::companion::fail("drive " + std::string(1, static_cast<char>('A' + d)) +
                         ": is not in the table");
  // A drive alone is reached too: one whose folder or image is gone, or
  // holds no volume, fails as a directory on it would.
  std::string where = arg[2] != '\0' ? std::string(arg) : std::string(arg) + ".";
  if (dos::chdir(where.c_str()) != 0)
    dos::companion::fail(std::string(arg) + ": no such directory");
  dos::setdisk(d);
  return 0;
}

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
const char* const utilities[] = {"roster", "sweep",   "size", "raze",
                                 "clear",  "scatter", "hop",  "burrow"};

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

// The functions of the shells. Loaded, they make the shell a session of its
// own (BRANCHKIT_SESSION, named by the shell's number first), whose current
// drive and directories are its own and those of every script run from it.
// Each utility that can end in another
// directory (and `branchkit use`, and branchkit running such a utility)
// runs through __branchkit_follow, which
// hands the program a file to write that directory into and then changes
// the shell's directory there, unless it is the shell's own already (so a
// shell standing in a folder reached through a link keeps its path). An
// alias of the same name would stand before the function: it is removed,
// and every name is defined and called in forms no alias reaches. Under
// set -e a failing utility does not stop the function before its clean-up.
// Completion asks `branchkit complete`; exit code 3 from it means a host
// path stands there.
const char* const bash_zsh_functions = R"(export BRANCHKIT_SESSION="$$-$RANDOM$RANDOM"
\unalias hop 2>/dev/null || :
\unalias burrow 2>/dev/null || :
\unalias scatter 2>/dev/null || :
\unalias branchkit 2>/dev/null || :
function __branchkit_follow {
  local __bk_f __bk_d __bk_rc=0
  __bk_f=$(\command mktemp) || return
  BRANCHKIT_CDFILE="$__bk_f" \command "$@" || __bk_rc=$?
  __bk_d=$(\command cat -- "$__bk_f")
  \command rm -f -- "$__bk_f"
  if [ -n "$__bk_d" ] && ! [ "$__bk_d" -ef . ]; then \builtin cd -- "$__bk_d" || :; fi
  return $__bk_rc
}
function hop { __branchkit_follow hop "$@"; }
function burrow { __branchkit_follow burrow "$@"; }
function scatter { __branchkit_follow scatter "$@"; }
function branchkit {
  case "${1-}" in
    use | hop | burrow | scatter) __branchkit_follow branchkit "$@" ;;
    *) \command branchkit "$@" ;;
  esac
}
)";

const char* const bash_completion = R"(function __branchkit_complete {
  local __bk_out __bk_rc=0
  COMPREPLY=()
  __bk_out=$(\command branchkit complete --bash "${COMP_LINE:0:COMP_POINT}" "$2" 2>/dev/null) || __bk_rc=$?
  if [ "$__bk_rc" -eq 3 ]; then compopt -o default 2>/dev/null; return 0; fi
  if [ "$__bk_rc" -eq 4 ]; then compopt -o nospace 2>/dev/null; fi
  [ -n "$__bk_out" ] && mapfile -t COMPREPLY <<<"$__bk_out"
  return 0
}
complete -F __branchkit_complete %s
)";

const char* const zsh_completion = R"(function _branchkit_complete {
  local __bk_out __bk_rc=0 __bk_l __bk_line=$LBUFFER
  local -a __bk_show
  [[ -z $SUFFIX ]] && __bk_line="${(j: :)words[1,CURRENT]}"
  __bk_out=$(\command branchkit complete --zsh "$__bk_line" 2>/dev/null) || __bk_rc=$?
  if (( __bk_rc == 3 )); then _files; return; fi
  (( __bk_rc == 0 || __bk_rc == 4 )) || return 1
  [[ -n $__bk_out ]] || return 1
  for __bk_l in "${(@f)__bk_out}"; do
    __bk_show=("${__bk_l#*$'\t'}")
    if [[ ${__bk_l%%$'\t'*} == *\\ ]]; then
      # A folder to go on in: the quote stays open, no blank.
      compadd -U -S '' -d __bk_show -- "${__bk_l%%$'\t'*}"
    elif [[ $__bk_l == *\\ ]]; then
      # A folder that ends the word: the quote is closed, no blank.
      compadd -U -S "${compstate[quote]}" -d __bk_show -- "${__bk_l%%$'\t'*}"
    else
      compadd -U -d __bk_show -- "${__bk_l%%$'\t'*}"
    fi
  done
}
if (( $+functions[compdef] )); then
  compdef _branchkit_complete %s
elif [[ -o interactive ]]; then
  print -u2 "branchkit: tab completion needs compinit first: put the shell-init line after compinit in ~/.zshrc"
fi
)";

const char* const fish_functions = R"(set -gx BRANCHKIT_SESSION $fish_pid-(random)(random)
function __branchkit_follow
    set -l __bk_f (command mktemp); or return
    env BRANCHKIT_CDFILE=$__bk_f $argv
    set -l __bk_rc $status
    set -l __bk_d
    read -z __bk_d < $__bk_f
    command rm -f -- $__bk_f
    if test -n "$__bk_d"; and not command test "$__bk_d" -ef .
        cd -- $__bk_d
    end
    return $__bk_rc
end
function hop; __branchkit_follow hop $argv; end
function burrow; __branchkit_follow burrow $argv; end
function scatter; __branchkit_follow scatter $argv; end
function branchkit
    if contains -- "$argv[1]" use hop burrow scatter
        __branchkit_follow branchkit $argv
    else
        command branchkit $argv
    end
end
function __branchkit_complete
    set -l __bk_w (commandline -opc)
    set -l __bk_c (commandline -ct)
    set -l __bk_t (string unescape -- "$__bk_c"; or string unescape -- "$__bk_c\\")
    set -l __bk_q --
    # Fish drops the backslash that ends a quoted word before it completes
    # it: a quoted drive alone stands for its root.
    if string match -qr -- '^[\'"]' "$__bk_c"
        set __bk_q --quoted
        string match -qr -- '^[A-Za-z]:$' "$__bk_t"; and set __bk_t "$__bk_t\\"
    end
    command branchkit complete $__bk_q $__bk_w "$__bk_t" 2>/dev/null
    if test $status -eq 3
        __fish_complete_path "$__bk_t"
    end
end
)";

// The suite's own folder of utilities, beside the folder of this program,
// ending in a slash; "" when this program cannot tell where it lies (errno
// says why).
std::string utility_dir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + BRANCHKIT_BIN_TO_LIBEXEC "/";
}

// The companion and the utilities that the shell finds under their names
// as the suite's own: those get completion. A name the shell finds as
// another program first (a base-system command of that name) keeps that
// program's completion.
std::string completed_commands() {
  std::string dir = utility_dir();
  const char* path = getenv("PATH");
  std::string names = "branchkit";
  for (const char* u : utilities) {
    std::string p = path == nullptr ? "" : path;
    for (size_t pos = 0; pos <= p.size();) {
      size_t colon = p.find(':', pos);
      if (colon == std::string::npos) colon = p.size();
      std::string d = p.substr(pos, colon - pos);
      pos = colon + 1;
      std::string file = (d.empty() ? "." : d) + "/" + u;
      if (access(file.c_str(), X_OK) != 0) continue;
      char* found = realpath(file.c_str(), nullptr);
      char* ours = realpath((dir + u).c_str(), nullptr);
      if (!dir.empty() && found != nullptr && ours != nullptr && strcmp(found, ours) == 0)
        names += std::string(" ") + u;
      free(found);
      free(ours);
      break;
    }
  }
  return names;
}

int shell_init(const char* shell) {
  std::string sh = shell == nullptr ? "" : shell;
  std::string names = completed_commands();
  if (sh == "bash" || sh == "zsh") {
    dos::printf("%s", bash_zsh_functions);
    dos::printf(sh == "bash" ? bash_completion : zsh_completion, names.c_str());
    return 0;
  }
  if (sh == "fish") {
    dos::printf("%s", fish_functions);
    std::string rest = names;
    for (size_t sp; !rest.empty(); rest = sp == std::string::npos ? "" : rest.substr(sp + 1)) {
      sp = rest.find(' ');
      dos::printf("complete -c %s -f -a '(__branchkit_complete)'\n", rest.substr(0, sp).c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "branchkit: shell-init knows bash, zsh and fish\n");
  return 1;
}

// Runs the utility named argv[0] with the arguments after it, from the
// suite's own folder beside the folder of this program: there every utility
// has its name, where clear and size are not put on PATH, as the base system
// has commands of those names. Gives -1 when argv[0] names no utility, else
// ends the run (2 when the program cannot be started).
int run_utility(char** argv) {
  bool known = false;
  for (const char* u : utilities) known = known || std::strcmp(argv[0], u) == 0;
  if (!known) return -1;
  std::string path = utility_dir();
  if (path.empty()) {
    std::fprintf(stderr, "branchkit: cannot tell where this program lies: %s\n",
                 std::strerror(errno));
    return 2;
  }
  path += argv[0];
  std::fflush(stdout);
  execv(path.c_str(), argv);
  std::fprintf(stderr, "branchkit: %s: %s\n", path.c_str(), std::strerror(errno));
  return 2;
}

}  // namespace

int companion_main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (int ran = run_utility(argv + 1); ran >= 0) return ran;
  std::string cmd = argv[1];
  if (cmd == "--version" && argc == 2) {
    dos::printf("branchkit %s\n", BRANCHKIT_VERSION);
    return 0;
  }
  // The machine as the command needs it: unmount reads the table alone (a
  // drive to take out may be gone), completion leaves the state as it was.
  using dos::companion::Use;
  dos::companion::load(cmd == "unmount"    ? Use::table
                       : cmd == "complete" ? Use::completion
                                           : Use::anywhere);
  if (cmd == "drives" && argc == 2) return drives();
  if (cmd == "mount" && argc == 4) {
    dos::companion::mount(drive_argument(argv[2]), argv[3]);
    return 0;
  }
  if (cmd == "mount" && argc >= 5 && argc <= 8) {
    // Options after the path: --partition N or --whole-disk, --codepage 850|437.
    int partition = 0, codepage = 850;
    for (int i = 4; i < argc; i++) {
      if (strcmp(argv[i], "--whole-disk") == 0 && partition == 0) {
        partition = -1;
        continue;
      }
      const char* n = i + 1 < argc ? argv[i + 1] : "";
      bool number =
          n[0] >= '1' && n[0] <= '9' && strspn(n, "0123456789") == strlen(n) && strlen(n) <= 3;
      if (strcmp(argv[i], "--partition") == 0 && number && partition == 0) {
        partition = atoi(n);
      } else if (strcmp(argv[i], "--codepage") == 0 &&
                 (strcmp(n, "850") == 0 || strcmp(n, "437") == 0)) {
        codepage = atoi(n);
      } else {
        std::fprintf(stderr,
                     "branchkit: %s %s: --partition takes a number from 1 on, --codepage 850 or "
                     "437; --whole-disk takes none\n",
                     argv[i], n);
        return 1;
      }
      i++;
    }
    dos::companion::mount(drive_argument(argv[2]), argv[3], partition, codepage);
    return 0;
  }
  if (cmd == "unmount" && argc == 3) {
    dos::companion::unmount(drive_argument(argv[2]));
    return 0;
  }
  if (cmd == "use" && argc == 3) return use(argv[2]);
  if (cmd == "shell-init" && argc == 3) return shell_init(argv[2]);
  if (cmd == "complete") return complete(argc, argv);
  if ((cmd == "--help" || cmd == "-h") && argc == 2) {
    usage();
    return 0;
  }
  // A word that is no subcommand is told apart from a command line of a
  // subcommand that does not fit it.
  static const char* const known[] = {"drives",     "mount",    "unmount",  "use",
                                      "shell-init", "complete", "--version"};
  bool is_known = false;
  for (const char* k : known) is_known = is_known || cmd == k;
  if (!is_known) {
    std::fprintf(stderr, "branchkit: no command '%s'\n", cmd.c_str());
    usage();
    return 2;
  }
  return usage();
}
