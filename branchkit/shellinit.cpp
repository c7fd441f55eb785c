// branchkit shell-init: the functions that make a shell a DOS session of
// its own, let a utility change the shell's directory, and give completion.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "branchkit/companion.h"
#include "platform/dos.h"

namespace companion {

namespace {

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

}  // namespace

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
  return complain(1, "shell-init knows bash, zsh and fish");
}

}  // namespace companion
