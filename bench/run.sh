#!/usr/bin/env bash
# Times each utility against its nearest peer on the same data, in one run:
# builds the programs and the data, runs every pair with hyperfine (the two
# commands alternating in rounds), measures peak memory of the walks, and
# writes a table of medians and ratios to results.md, results.csv and (with
# gnuplot) results.png in the work folder.
#
# Environment:
#   BENCH_DIR        work folder (default: bench/out next to this script)
#   BENCH_QUICK=1    a tenth of the sizes and one round, for a fast check
#   BENCH_FILES, BENCH_DIRS          host tree (100000 files, 10000 folders)
#   BENCH_DEPTH, BENCH_DEEP_DEPTH    its depth (3) and the deep tree's (30)
#   BENCH_BIG_MIB                    the file CLEAR clears (256)
#   BENCH_IMG_FILES, BENCH_IMG_DIRS  the FAT32 image's tree (20000, 1000)
#   BENCH_IMG_MIB                    the image's size (512)
#   BENCH_SCATTER                    files SCATTER moves (1000)
#   BENCH_RUNS, BENCH_ROUNDS         timed runs per round (3), rounds (2)
#   BENCH_SEED                       seed of the data (1)
#   BENCH_BIN        use the programs in this folder instead of building
#   BENCH_BUILD_TYPE the CMake build type to build (Release)
#   BENCH_ONLY       space-separated case names to run (default: all)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
out=${BENCH_DIR:-$here/out}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [[ ${BENCH_QUICK:-0} == 1 ]]; then
  d_files=10000 d_dirs=1000 d_big=32 d_img=2000 d_imgdirs=100 d_imgmib=128 d_scatter=200
  d_runs=3 d_rounds=1
else
  d_files=100000 d_dirs=10000 d_big=256 d_img=20000 d_imgdirs=1000 d_imgmib=512 d_scatter=1000
  d_runs=3 d_rounds=2
fi
FILES=${BENCH_FILES:-$d_files}
DIRS=${BENCH_DIRS:-$d_dirs}
DEPTH=${BENCH_DEPTH:-3}
DEEP_DEPTH=${BENCH_DEEP_DEPTH:-30}
BIG_MIB=${BENCH_BIG_MIB:-$d_big}
IMG_FILES=${BENCH_IMG_FILES:-$d_img}
IMG_DIRS=${BENCH_IMG_DIRS:-$d_imgdirs}
IMG_MIB=${BENCH_IMG_MIB:-$d_imgmib}
SCATTER=${BENCH_SCATTER:-$d_scatter}
RUNS=${BENCH_RUNS:-$d_runs}
ROUNDS=${BENCH_ROUNDS:-$d_rounds}
SEED=${BENCH_SEED:-1}
ONLY=${BENCH_ONLY:-}
BUILD_TYPE=${BENCH_BUILD_TYPE:-Release}

say() { printf '\n== %s\n' "$*"; }
die() {
  printf 'bench: %s\n' "$*" >&2
  exit 1
}

for tool in hyperfine python3 mkfs.fat mcopy mdir mdeltree fsck.fat shred cmake; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: apt-get install hyperfine mtools dosfstools cmake python3)"
done
export MTOOLS_SKIP_CHECK=1 TZ=UTC LC_ALL=C

# --- programs -------------------------------------------------------------
if [[ -n ${BENCH_BIN:-} ]]; then
  bin=$(cd "$BENCH_BIN" && pwd)
else
  say "building ($BUILD_TYPE) in $out/build"
  cmake -S "$repo" -B "$out/build" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DBRANCHKIT_TESTS=OFF >/dev/null
  cmake --build "$out/build" -j"$(nproc)" --target roster size raze clear scatter hop burrow branchkit >/dev/null
  bin=$out/build/bin
fi

# --- data -----------------------------------------------------------------
# Templates are made once per set of sizes and kept; every destructive case
# works on fresh copies of them.
#   data/          drive C:   data/tree is the host tree, data/work the copies
#   deep/          drive D:   the deep tree
#   deepwork/      drive E:   copies of the deep tree (E:\R)
#   small/         drive F:   a tree a tenth the size of data/tree
#   img/run.img    drive A:   a copy of img/bench.img
gen=$here/gen.py
# The stamp names everything the data depends on; raise layout when what
# this section makes changes.
layout=1
stamp="layout=$layout files=$FILES dirs=$DIRS depth=$DEPTH deep=$DEEP_DEPTH big=$BIG_MIB img=$IMG_FILES/$IMG_DIRS/$IMG_MIB scatter=$SCATTER seed=$SEED gen=$(cksum <"$gen" | cut -d' ' -f1)"
if [[ ! -f $out/data.stamp || $(cat "$out/data.stamp") != "$stamp" ]]; then
  say "making the data ($stamp)"
  rm -rf "$out/data" "$out/deep" "$out/small" "$out/deepwork" "$out/src" "$out/img" "$out/data.stamp"
  mkdir -p "$out/data/work" "$out/deepwork" "$out/src" "$out/img"
  python3 "$gen" tree "$out/data/tree" "$FILES" "$DIRS" "$DEPTH" "$SEED"
  python3 "$gen" tree "$out/deep" "$FILES" "$DIRS" "$DEEP_DEPTH" "$((SEED + 1))"
  python3 "$gen" tree "$out/small" "$((FILES / 10))" "$((DIRS / 10))" "$DEPTH" "$((SEED + 5))"
  python3 "$gen" flat "$out/src/scatter" "$SCATTER" "$((SEED + 2))"
  python3 "$gen" big "$out/src/big.bin" "$BIG_MIB" "$((SEED + 3))"
  python3 "$gen" tree "$out/src/imgtree/data" "$IMG_FILES" "$IMG_DIRS" 2 "$((SEED + 4))"
  # HOP's target: a folder in the directory that a depth-first walk in
  # directory order meets last, so the second pass walks the whole drive.
  python3 - "$out/data/tree" <<'EOF'
import os, sys
def last(d):
    subs = [e.path for e in os.scandir(d) if e.is_dir(follow_symlinks=False)]
    return last(subs[-1]) if subs else d
os.mkdir(os.path.join(last(sys.argv[1]), "hopdest"))
EOF
  # FAT32 wants at least 65525 clusters: up to 4 KiB a cluster, as many
  # sectors to one as keep the count well above that.
  spc=1
  while ((spc < 8 && IMG_MIB * 2048 / (spc * 2) >= 70000)); do spc=$((spc * 2)); done
  truncate -s "${IMG_MIB}M" "$out/img/bench.img"
  mkfs.fat -F 32 -s "$spc" -n BENCH "$out/img/bench.img" >/dev/null
  mcopy -s -m -i "$out/img/bench.img" "$out/src/imgtree/data" ::/ || die "mcopy failed"
  fsck.fat -n "$out/img/bench.img" >/dev/null || die "the new image is not clean"
  echo "$stamp" >"$out/data.stamp"
fi
rm -rf "$out/data/work" "$out/deepwork"
mkdir -p "$out/data/work" "$out/deepwork" "$out/json"
cp --sparse=always "$out/img/bench.img" "$out/img/run.img"

# HOP starts in the first leaf folder of the tree: nothing below it matches.
hopstart=$(python3 - "$out/data/tree" <<'EOF'
import os, sys
d = sys.argv[1]
while True:
    subs = sorted(e.path for e in os.scandir(d) if e.is_dir(follow_symlinks=False))
    if not subs:
        break
    d = subs[0]
print(d)
EOF
)

# The machine.
export BRANCHKIT_HOME=$out/machine
rm -rf "$BRANCHKIT_HOME"
mkdir -p "$BRANCHKIT_HOME"
cat >"$BRANCHKIT_HOME/drives" <<EOF
A: $out/img/run.img
C: $out/data
D: $out/deep
E: $out/deepwork
F: $out/small
EOF
state=$BRANCHKIT_HOME/state
printf 'Y' >"$out/yes.txt"
yes=$out/yes.txt
work=$out/data/work
img=$out/img/run.img

# --- cases ----------------------------------------------------------------
rm -rf "$out/json" "$out/memory.tsv"
mkdir -p "$out/json"
: >"$out/cases.txt"
log=$out/hyperfine.log
: >"$log"

wanted() { [[ -z $ONLY || " $ONLY " == *" $1 "* ]]; }

# pair NAME AIM DIR OURS PEER OURS_PREP PEER_PREP: times OURS against PEER,
# both started in DIR, in ROUNDS rounds of hyperfine; the order of the two
# flips from round to round.
pair() {
  local name=$1 aim=$2 dir=$3 ours=$4 peer=$5 oprep=${6:-:} pprep=${7:-:}
  wanted "$name" || return 0
  say "$name"
  printf '%s\t%s\t%s\t%s\n' "$name" "$aim" "$ours" "$peer" >>"$out/cases.txt"
  local r
  for ((r = 1; r <= ROUNDS; r++)); do
    local -a args=(--style basic --warmup 1 --runs "$RUNS" --export-json "$out/json/$name.$r.json")
    if ((r % 2)); then
      args+=(-n ours --prepare "$oprep" "$ours" -n peer --prepare "$pprep" "$peer")
    else
      args+=(-n peer --prepare "$pprep" "$peer" -n ours --prepare "$oprep" "$ours")
    fi
    if ! (cd "$dir" && hyperfine "${args[@]}") >"$out/hyperfine.out" 2>&1; then
      cat "$out/hyperfine.out" >>"$log"
      rm -f "$out/json/$name.$r.json"
      printf 'FAILED (see %s)\n' "$log"
      return 0
    fi
    cat "$out/hyperfine.out" >>"$log"
    grep -E '^(Benchmark|  Time)' "$out/hyperfine.out" || true
  done
}

# check WHAT CONDITION...: a result that must hold after one run of ours.
check() {
  local what=$1
  shift
  "$@" || die "check failed: $what"
}

# sync: what the copy left to write back is not left to the timed run.
fresh_tree="rm -rf $work/raze && cp -a $out/data/tree $work/raze && sync"

if wanted roster; then
  (cd "$out/data/tree" && "$bin/roster" '*.*' >"$out/roster.txt")
  check "roster lists the tree" grep -q "^ *$((FILES + DIRS + 1)) file(s)" "$out/roster.txt"
fi
pair roster 1.3 "$out/data/tree" \
  "$bin/roster '*.*' >/dev/null" \
  "find . -name '*' -printf '%s %t %h\n' >/dev/null"

pair size 1.3 "$out/data/tree" \
  "$bin/size . >/dev/null" \
  "du -b --max-depth=1 >/dev/null"

if wanted raze; then
  eval "$fresh_tree"
  (cd "$out/data" && "$bin/raze" 'WORK\RAZE' <"$yes" >"$out/raze.txt")
  check "raze removes the copy" test ! -e "$work/raze"
fi
pair raze 1.5 "$out/data/work" \
  "$bin/raze RAZE <$yes >/dev/null" \
  "rm -rf raze" \
  "$fresh_tree" "$fresh_tree"
rm -rf "$work/raze"

fresh_big="cp --sparse=never $out/src/big.bin $work/big.bin && sync"
if wanted clear; then
  eval "$fresh_big"
  (cd "$work" && "$bin/clear" BIG.BIN >/dev/null)
  check "clear deletes the file" test ! -e "$work/big.bin"
fi
pair clear 1.2 "$work" \
  "$bin/clear BIG.BIN >/dev/null" \
  "shred -n 1 -u big.bin" \
  "$fresh_big" "$fresh_big"
pair clear-a 1.2 "$work" \
  "$bin/clear BIG.BIN /A >/dev/null" \
  "shred -n 6 -u big.bin" \
  "$fresh_big" "$fresh_big"
rm -f "$work/big.bin"

if wanted hop; then
  rm -f "$state"
  (cd "$hopstart" && "$bin/hop" HOPDEST >/dev/null)
  check "hop finds the target in its second pass" grep -q 'HOPDEST$' "$state"
fi
pair hop - "$hopstart" \
  "$bin/hop HOPDEST >/dev/null" \
  "find $out/data -type d -name hopdest -print -quit >/dev/null" \
  "rm -f $state" ":"

mkdir -p "$work/burrow"
pair burrow - "$work/burrow" \
  "$bin/burrow 'P\\Q\\R\\S\\T\\U\\V\\W\\X\\Y' >/dev/null" \
  "mkdir -p p/q/r/s/t/u/v/w/x/y" \
  "rm -rf $work/burrow/p" "rm -rf $work/burrow/p"
if wanted burrow; then
  check "burrow makes the path" test -d "$work/burrow/p/q/r/s/t/u/v/w/x/y"
fi
rm -rf "$work/burrow"

# The folder itself stays: hyperfine's shell runs in it.
fresh_scatter="rm -rf $work/scatter/* && cp -a $out/src/scatter/. $work/scatter/"
mkdir -p "$work/scatter"
if wanted scatter; then
  eval "$fresh_scatter"
  (cd "$work/scatter" && "$bin/scatter" '*.*' >/dev/null)
  check "scatter moves every file" test "$(find "$work/scatter" -mindepth 2 -type f | wc -l)" -eq "$SCATTER"
  check "scatter leaves no file behind" test "$(find "$work/scatter" -maxdepth 1 -type f | wc -l)" -eq 0
fi
mkdir -p "$work/scatter"
pair scatter 1.5 "$work/scatter" \
  "$bin/scatter '*.*' >/dev/null" \
  "for f in *.*; do d=\${f%.*}; mkdir \"\$d\" && cp -p \"\$f\" \"\$d/\" && rm \"\$f\"; done" \
  "$fresh_scatter" "$fresh_scatter"
rm -rf "$work/scatter"

if wanted img-roster; then
  rm -f "$state"
  (cd "$out/data" && "$bin/branchkit" use A: >/dev/null)
  (cd "$out/data" && "$bin/roster" '*.*' >"$out/img-roster.txt")
  check "roster lists the image" grep -q "^ *$((IMG_FILES + IMG_DIRS + 1)) file(s)" "$out/img-roster.txt"
fi
pair img-roster 1.0 "$out/data" \
  "$bin/roster '*.*' >/dev/null" \
  "mdir -/ -i $img ::/ >/dev/null"

fresh_img="cp --sparse=always $out/img/bench.img $img"
if wanted img-raze; then
  rm -f "$state"
  eval "$fresh_img"
  (cd "$out/data" && "$bin/raze" 'A:\DATA' <"$yes" >"$out/img-raze.txt")
  check "raze empties the image" test -z "$(mdir -b -i "$img" ::/ 2>/dev/null)"
  check "the image stays clean" fsck.fat -n "$img" >/dev/null
fi
pair img-raze 1.0 "$out/data" \
  "$bin/raze 'A:\\DATA' <$yes >/dev/null" \
  "mdeltree -i $img ::/DATA" \
  "$fresh_img" "$fresh_img"
eval "$fresh_img"

# --- peak memory ----------------------------------------------------------
# ROSTER and RAZE keep one open directory per level of the walk, so their
# peak should follow the depth of the tree, not its size: the same on a tree
# a tenth the size, a little more on one ten times deeper.
peak() { # peak DIR CMD...: the peak resident set of CMD in KiB
  local dir=$1
  shift
  if [[ -x /usr/bin/time ]]; then
    (cd "$dir" && /usr/bin/time -f %M -o "$out/peak.txt" "$@" <"$yes" >/dev/null)
  else
    (cd "$dir" && python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[2:], check=False)
open(sys.argv[1], "w").write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
' "$out/peak.txt" "$@" <"$yes" >/dev/null)
  fi
  tail -1 "$out/peak.txt"
}
if wanted memory; then
  say "peak memory"
  rm -f "$state"
  {
    printf 'what\ttree\tKiB\n'
    printf 'roster\tsmall\t%s\n' "$(peak "$out/small" "$bin/roster" '*.*')"
    printf 'roster\thost\t%s\n' "$(peak "$out/data/tree" "$bin/roster" '*.*')"
    printf 'roster\tdeep\t%s\n' "$(peak "$out/deep" "$bin/roster" '*.*')"
    printf 'find\thost\t%s\n' "$(peak "$out/data/tree" find . -name '*' -printf '%s %t %h\n')"
    printf 'find\tdeep\t%s\n' "$(peak "$out/deep" find . -name '*' -printf '%s %t %h\n')"
    cp -a "$out/small" "$work/raze"
    printf 'raze\tsmall\t%s\n' "$(peak "$work" "$bin/raze" RAZE)"
    cp -a "$out/data/tree" "$work/raze"
    printf 'raze\thost\t%s\n' "$(peak "$work" "$bin/raze" RAZE)"
    cp -a "$out/deep" "$out/deepwork/r"
    printf 'raze\tdeep\t%s\n' "$(peak "$out/deepwork" "$bin/raze" R)"
    check "raze removes the deep copy" test ! -e "$out/deepwork/r"
    cp -a "$out/deep" "$out/deepwork/r"
    printf 'rm -rf\tdeep\t%s\n' "$(peak "$out/deepwork" rm -rf r)"
  } >"$out/memory.tsv"
  rm -rf "$work/raze" "$out/deepwork/r"
  column -t -s $'\t' "$out/memory.tsv" 2>/dev/null || cat "$out/memory.tsv"
fi

# --- report ---------------------------------------------------------------
say "results"
python3 "$here/report.py" "$out" "files=$FILES dirs=$DIRS depth=$DEPTH/$DEEP_DEPTH big=${BIG_MIB}MiB image=$IMG_FILES files/$IMG_DIRS dirs scatter=$SCATTER runs=$RUNS×$ROUNDS"
