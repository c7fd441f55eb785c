#!/usr/bin/env bash
# Times each utility against its peers on the same data, in one run: builds
# the programs and the data, runs every case with hyperfine (our command
# and one or two peers, their order turned round from round to round),
# measures peak memory of the walks, and writes a table of medians and
# ratios to results.md, results.csv and (with gnuplot) results.png in the
# work folder. Where a familiar peer does less than the utility must (rm -rf
# stats nothing; shred -u renames the file before it unlinks it), a second
# peer doing the same work stands beside it.
#
# Besides the generated trees, two workloads nobody here shaped: a copy of
# a real system tree (/usr/share/man, else the first of a few other system
# folders with enough entries) and a folder of 50,000 camera-style long
# names (IMG_20240101_000123.jpg).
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
#   BENCH_PHOTOS                     files in the camera folder (50000)
#   BENCH_REAL                       the system tree to copy (default: see above)
#   BENCH_IMG_BIG                    files of the image for memory (100000)
#   BENCH_G2_FILES, BENCH_G2_MIB     the second big image (50000 files, 2048)
#   BENCH_SCATTER_MIB                the file SCATTER moves alone (1024)
#   BENCH_SCRATCH    where the deleting cases work on their copies (default:
#                    a folder in /dev/shm when it is a tmpfs, else the work
#                    folder): on a disk the journal's commits and discards
#                    make a deletion's time vary by more than the tools differ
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
  d_photos=5000 d_imgbig=10000 d_runs=3 d_rounds=1 d_g2=5000 d_g2mib=256 d_sbig=64
else
  d_files=100000 d_dirs=10000 d_big=256 d_img=20000 d_imgdirs=1000 d_imgmib=512 d_scatter=1000
  d_photos=50000 d_imgbig=100000 d_runs=3 d_rounds=2 d_g2=50000 d_g2mib=2048 d_sbig=1024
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
PHOTOS=${BENCH_PHOTOS:-$d_photos}
IMG_BIG=${BENCH_IMG_BIG:-$d_imgbig}
G2_FILES=${BENCH_G2_FILES:-$d_g2}
G2_MIB=${BENCH_G2_MIB:-$d_g2mib}
SCATTER_MIB=${BENCH_SCATTER_MIB:-$d_sbig}
RUNS=${BENCH_RUNS:-$d_runs}
ROUNDS=${BENCH_ROUNDS:-$d_rounds}
SEED=${BENCH_SEED:-1}
ONLY=${BENCH_ONLY:-}
if [[ -n ${BENCH_SCRATCH:-} ]]; then
  scratch=$BENCH_SCRATCH
elif [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  # One folder for each work folder: two runs at once must not clear
  # each other's copies.
  scratch=/dev/shm/branchkit-bench-$(id -u)-$(printf '%s' "$out" | cksum | cut -d' ' -f1)
else
  scratch=$out/scratch
fi
BUILD_TYPE=${BENCH_BUILD_TYPE:-Release}

say() { printf '\n== %s\n' "$*"; }
die() {
  printf 'bench: %s\n' "$*" >&2
  exit 1
}

for tool in hyperfine python3 mkfs.fat mcopy mdir mdel mmd mdeltree fsck.fat shred script cmake; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: apt-get install hyperfine mtools dosfstools cmake python3 bsdutils)"
done
export MTOOLS_SKIP_CHECK=1 TZ=UTC LC_ALL=C

# --- programs -------------------------------------------------------------
if [[ -n ${BENCH_BIN:-} ]]; then
  bin=$(cd "$BENCH_BIN" && pwd)
else
  say "building ($BUILD_TYPE) in $out/build"
  cmake -S "$repo" -B "$out/build" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DBRANCHKIT_TESTS=OFF >/dev/null
  cmake --build "$out/build" -j"$(nproc)" --target suite >/dev/null
  bin=$out/build/bin
  # The same build without flushes of images, for what they cost.
  cmake -S "$repo" -B "$out/build-noflush" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DBRANCHKIT_TESTS=OFF \
    -DBRANCHKIT_NO_FLUSH=ON >/dev/null
  cmake --build "$out/build-noflush" -j"$(nproc)" --target suite >/dev/null
  nfbin=$out/build-noflush/bin
fi

# --- data -----------------------------------------------------------------
# Templates are made once per set of sizes and kept; every destructive case
# works on fresh copies of them.
#   data/          drive C:   data/tree is the host tree, data/work the copies
#   deep/          drive D:   the deep tree
#   deepwork/      drive E:   copies of the deep tree (E:\R)
#   small/         drive F:   a tree a tenth the size of data/tree
#   real/          drive G:   real/tree a copy of the system tree
#   cam/           drive H:   cam/photos the camera folder
#   img/run.img    drive A:   a copy of img/bench.img
#   img/mem.img    drive B:   an image of IMG_BIG files, for memory
#   $scratch       drive I:   copies for the deleting walks
gen=$here/gen.py
# The system tree: the first candidate with enough entries to matter.
real_src=${BENCH_REAL:-}
if [[ -z $real_src ]]; then
  for cand in /usr/share/man /usr/share/doc /usr/share/locale /usr/include /usr/lib; do
    if [[ -d $cand ]] && (($(find "$cand" 2>/dev/null | head -n 5000 | wc -l) >= 5000)); then
      real_src=$cand
      break
    fi
  done
fi
[[ -n $real_src && -d $real_src ]] || die "no system tree to copy (set BENCH_REAL to a folder)"
# The stamp names everything the data depends on; raise layout when what
# this section makes changes.
layout=4
stamp="layout=$layout files=$FILES dirs=$DIRS depth=$DEPTH deep=$DEEP_DEPTH big=$BIG_MIB img=$IMG_FILES/$IMG_DIRS/$IMG_MIB scatter=$SCATTER photos=$PHOTOS imgbig=$IMG_BIG g2=$G2_FILES/$G2_MIB sbig=$SCATTER_MIB real=$real_src seed=$SEED gen=$(cksum <"$gen" | cut -d' ' -f1)"
# make_image FILE MIB SOURCE: a FAT32 image holding SOURCE's folder.
make_image() {
  # FAT32 wants at least 65525 clusters: up to 4 KiB a cluster, as many
  # sectors to one as keep the count well above that.
  local file=$1 mib=$2 src=$3 spc=1
  while ((spc < 8 && mib * 2048 / (spc * 2) >= 70000)); do spc=$((spc * 2)); done
  truncate -s "${mib}M" "$file"
  mkfs.fat -F 32 -s "$spc" -n BENCH "$file" >/dev/null
  mcopy -s -m -i "$file" "$src" ::/ || die "mcopy failed"
  fsck.fat -n "$file" >/dev/null || die "the new image $file is not clean"
}
if [[ ! -f $out/data.stamp || $(cat "$out/data.stamp") != "$stamp" ]]; then
  say "making the data ($stamp)"
  rm -rf "$out/data" "$out/deep" "$out/small" "$out/deepwork" "$out/src" "$out/img" "$out/real" \
    "$out/cam" "$out/data.stamp"
  mkdir -p "$out/data/work" "$out/deepwork" "$out/src" "$out/img" "$out/real" "$out/cam"
  python3 "$gen" tree "$out/data/tree" "$FILES" "$DIRS" "$DEPTH" "$SEED"
  python3 "$gen" tree "$out/deep" "$FILES" "$DIRS" "$DEEP_DEPTH" "$((SEED + 1))"
  python3 "$gen" tree "$out/small" "$((FILES / 10))" "$((DIRS / 10))" "$DEPTH" "$((SEED + 5))"
  python3 "$gen" flat "$out/src/scatter" "$SCATTER" "$((SEED + 2))"
  python3 "$gen" big "$out/src/big.bin" "$BIG_MIB" "$((SEED + 3))"
  python3 "$gen" big "$out/src/sbig.bin" "$SCATTER_MIB" "$((SEED + 7))"
  python3 "$gen" tree "$out/src/imgtree/data" "$IMG_FILES" "$IMG_DIRS" 2 "$((SEED + 4))"
  python3 "$gen" empty "$out/src/memtree/data" "$IMG_BIG" "$((IMG_BIG / 100))"
  python3 "$gen" empty "$out/src/g2tree/data" "$G2_FILES" "$((G2_FILES / 100))"
  python3 "$gen" photos "$out/cam/photos" "$PHOTOS" "$((SEED + 6))"
  # The copy keeps the tree as it is (modes, times), but for its links:
  # DOS has none, and a utility passes over what it shows as a system
  # file, where the peers remove it, so each link becomes a copy of what it
  # names. What cannot be read (a dangling link) is left out.
  cp -a --dereference "$real_src" "$out/real/tree" 2>/dev/null || true
  # HOP's target: a folder in the directory that a depth-first walk in
  # directory order meets last, so the second pass walks the whole drive.
  python3 - "$out/data/tree" <<'PY'
import os, sys
def last(d):
    subs = [e.path for e in os.scandir(d) if e.is_dir(follow_symlinks=False)]
    return last(subs[-1]) if subs else d
os.mkdir(os.path.join(last(sys.argv[1]), "hopdest"))
PY
  make_image "$out/img/bench.img" "$IMG_MIB" "$out/src/imgtree/data"
  make_image "$out/img/mem.img" $((IMG_BIG / 100 + 64)) "$out/src/memtree/data"
  make_image "$out/img/g2.img" "$G2_MIB" "$out/src/g2tree/data"
  echo "$stamp" >"$out/data.stamp"
fi
rm -rf "$out/data/work" "$out/deepwork" "$out/real/work" "$out/cam/work" "$scratch"
mkdir -p "$out/data/work" "$out/deepwork" "$out/json" "$scratch"
cp --sparse=always "$out/img/bench.img" "$out/img/run.img"
cp --sparse=always "$out/img/mem.img" "$out/img/run-100k.img"
cp --sparse=always "$out/img/g2.img" "$out/img/run-2g.img"

# leaf DIR: the first leaf folder of a tree, by name: HOP starts there, so
# that nothing below it matches and its second pass walks the whole drive.
leaf() {
  python3 - "$1" <<'PY'
import os, sys
d = sys.argv[1]
while True:
    subs = sorted(e.path for e in os.scandir(d) if e.is_dir(follow_symlinks=False))
    if not subs:
        break
    d = subs[0]
print(d)
PY
}
hopstart=$(leaf "$out/data/tree")
# A folder of FILES entries with a subfolder, and an empty folder with one
# (drive M:): a run started in either costs the depth of its folder, not
# the size of the folders above it. Made apart from the data above, as it
# is quick to make.
crowd=$out/crowd
if [[ ! -f $crowd/stamp || $(cat "$crowd/stamp") != "$FILES" ]]; then
  rm -rf "$crowd"
  mkdir -p "$crowd/big/sub" "$crowd/empty/sub"
  python3 - "$crowd/big" "$FILES" <<'PY'
import os, sys
for n in range(int(sys.argv[2])):
    open(os.path.join(sys.argv[1], "entry%06d.dat" % n), "w").close()
PY
  printf 'x' >"$crowd/big/sub/f.txt"
  printf 'x' >"$crowd/empty/sub/f.txt"
  echo "$FILES" >"$crowd/stamp"
fi
# The machine.
export BRANCHKIT_HOME=$out/machine
rm -rf "$BRANCHKIT_HOME"
mkdir -p "$BRANCHKIT_HOME"
cat >"$BRANCHKIT_HOME/drives" <<EOT
A: $out/img/run.img
B: $out/img/mem.img
J: $out/img/run-100k.img
K: $out/img/run-2g.img
C: $out/data
D: $out/deep
E: $out/deepwork
F: $out/small
G: $out/real
H: $out/cam
I: $scratch
M: $crowd
EOT
state=$BRANCHKIT_HOME/state
printf 'Y' >"$out/yes.txt"
yes=$out/yes.txt
work=$out/data/work
img=$out/img/run.img
# use X:: makes X: current for the next run (its state written outside the
# timed runs).
use() { (cd "$out/data" && "$bin/branchkit" use "$1" >/dev/null); }

# --- cases ----------------------------------------------------------------
rm -rf "$out/json" "$out/memory.tsv"
mkdir -p "$out/json"
: >"$out/cases.txt"
log=$out/hyperfine.log
: >"$log"

wanted() { [[ -z $ONLY || " $ONLY " == *" $1 "* ]]; }

# pair NAME DIR OURS OURS_PREP AIM PEER PEER_PREP [AIM2 PEER2 PEER2_PREP]:
# times OURS against PEER (and PEER2), all started in DIR, in ROUNDS rounds
# of hyperfine; the order of the commands turns round from round to round.
# An aim of "-" sets none.
pair() {
  local name=$1 dir=$2 ours=$3 oprep=${4:-:}
  shift 4
  wanted "$name" || return 0
  say "$name"
  # Every preparation first makes the scratch folder again, should
  # something on the machine have cleared /dev/shm: every run of a utility
  # checks each drive of the table.
  local -a names=(ours) cmds=("$ours") preps=("mkdir -p $scratch && $oprep")
  local line="$name"$'\t'"$ours"
  local k=1
  while (($# >= 3)); do
    names+=("peer$k")
    cmds+=("$2")
    preps+=("mkdir -p $scratch && ${3:-:}")
    line+=$'\t'"$1"$'\t'"$2"
    k=$((k + 1))
    shift 3
  done
  printf '%s\n' "$line" >>"$out/cases.txt"
  local r i
  for ((r = 1; r <= ROUNDS; r++)); do
    local -a args=(--style basic --warmup 1 --runs "$RUNS" --export-json "$out/json/$name.$r.json")
    local n=${#cmds[@]}
    for ((i = 0; i < n; i++)); do
      local j=$(((r % 2) ? i : n - 1 - i))
      args+=(-n "${names[j]}" --prepare "${preps[j]}" "${cmds[j]}")
    done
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

# copy SRC DEST: a fresh copy of a template; sync, so that what the copy
# left to write back is not left to the timed run.
fresh() { printf 'rm -rf %q && cp -a %q %q && sync' "$2" "$1" "$2"; }

# Same-work peers print what the utility prints for each entry, so that
# they stat every entry as it must.
raze_peer="find raze -depth -printf '%s %p\\n' -delete >/dev/null"
sweep_peer="find sweep -type f -printf '%s %t %p\\n' -delete >/dev/null"

# The walks, on the generated tree, the system tree and the camera folder:
# ROSTER, SIZE, HOP, RAZE and SWEEP /a against their peers. walks PREFIX
# TREE HOPSTART HOPNAME: HOP starts in HOPSTART and looks for HOPNAME, or,
# when that is "-", for a name that is nowhere, from the drive's root, so
# that it walks the whole drive once, as find does.
walks() {
  local p=$1 tree=$2 hstart=$3 hname=$4
  local wk=$scratch/${p}work
  mkdir -p "$wk"
  if wanted "${p}roster"; then
    (cd "$tree" && "$bin/roster" '*.*' >"$out/${p}roster.txt")
    local n
    n=$(find "$tree" -mindepth 1 \( -type f -o -type d \) ! -name '.*' | wc -l)
    check "roster lists the whole tree" grep -q "^ *$n file(s)" "$out/${p}roster.txt"
  fi
  # The parallel tools people use for the same work, where they are there
  # (Debian: fd-find, gdu): ours reads ahead on threads as they do.
  local fd=() gd=()
  command -v fdfind >/dev/null && fd=(1.0 "fdfind -HI . >/dev/null" :)
  command -v gdu >/dev/null && gd=(1.0 "gdu -n -p . >/dev/null" :)
  pair "${p}roster" "$tree" "$bin/roster '*.*' >/dev/null" : \
    1.0 "find . -name '*' -printf '%s %t %h\\n' >/dev/null" : "${fd[@]}"

  pair "${p}size" "$tree" "$bin/size . >/dev/null" : \
    1.0 "du -b --max-depth=1 >/dev/null" : "${gd[@]}"

  local root
  root=$(dirname "$tree")
  if [[ $hname == - ]]; then
    if wanted "${p}hop"; then
      local r=0
      (cd "$root" && "$bin/hop" NOSUCHDR >"$out/${p}hop.txt") || r=$?
      check "hop walks the drive and finds nothing" test "$r" -eq 1
    fi
    pair "${p}hop" "$root" "$bin/hop NOSUCHDR >/dev/null || test \$? -eq 1" : \
      1.0 "find . -type d -name nosuchdr -print -quit >/dev/null" :
  else
    local hup
    hup=$(printf '%s' "$hname" | tr a-z A-Z)
    if wanted "${p}hop"; then
      rm -f "$state"
      (cd "$hstart" && "$bin/hop" "$hup" >/dev/null)
      check "hop finds $hname" grep -qi "$hname\$" "$state"
    fi
    pair "${p}hop" "$hstart" "$bin/hop $hup >/dev/null" "rm -f $state" \
      1.0 "find $root -type d -name $hname -print -quit >/dev/null" :
  fi

  if wanted "${p}raze"; then
    eval "$(fresh "$tree" "$wk/raze")"
    (cd "$wk" && "$bin/raze" RAZE <"$yes" >/dev/null)
    check "raze removes the copy" test ! -e "$wk/raze"
  fi
  pair "${p}raze" "$wk" "$bin/raze RAZE <$yes >/dev/null" "$(fresh "$tree" "$wk/raze")" \
    1.0 "$raze_peer" "$(fresh "$tree" "$wk/raze")" \
    1.15 "rm -rf raze" "$(fresh "$tree" "$wk/raze")"

  if wanted "${p}sweep"; then
    eval "$(fresh "$tree" "$wk/sweep")"
    (cd "$wk/sweep" && "$bin/sweep" '*.*' /a >/dev/null)
    check "sweep leaves no file" test -z "$(find "$wk/sweep" -type f | head -1)"
  fi
  pair "${p}sweep" "$wk" "cd sweep && $bin/sweep '*.*' /a >/dev/null" "$(fresh "$tree" "$wk/sweep")" \
    1.0 "$sweep_peer" "$(fresh "$tree" "$wk/sweep")" \
    1.15 "find sweep -type f -delete" "$(fresh "$tree" "$wk/sweep")"
  rm -rf "$wk"
}

walks "" "$out/data/tree" "$hopstart" hopdest
walks real- "$out/real/tree" - -
walks cam- "$out/cam/photos" - -

# RAZE with its output on a terminal (a pseudo-terminal that script makes),
# on the small tree.
pair raze-tty "$scratch" "script -qec '$bin/raze RAZE <$yes' /dev/null >/dev/null" \
  "$(fresh "$out/small" "$scratch/raze")" \
  1.0 "script -qec \"find raze -depth -printf '%s %p\\n' -delete\" /dev/null >/dev/null" \
  "$(fresh "$out/small" "$scratch/raze")"
rm -rf "$scratch/raze"

fresh_big="cp --sparse=never $out/src/big.bin $work/big.bin && sync"
if wanted clear; then
  eval "$fresh_big"
  (cd "$work" && "$bin/clear" BIG.BIN >/dev/null)
  check "clear deletes the file" test ! -e "$work/big.bin"
fi
# One pass and a commit, then the file unlinked: shred -n 0 -z writes one
# pass of zeros; -u renames the file several times before it unlinks it.
pair clear "$work" "$bin/clear BIG.BIN >/dev/null" "$fresh_big" \
  1.0 "shred -n 0 -z --remove=unlink big.bin" "$fresh_big" \
  - "shred -n 1 -u big.bin" "$fresh_big"
# Six stretches, each committed, against six passes, each synced.
pair clear-a "$work" "$bin/clear BIG.BIN /A >/dev/null" "$fresh_big" \
  1.0 "shred -n 6 --remove=unlink big.bin" "$fresh_big" \
  - "shred -n 6 -u big.bin" "$fresh_big"
rm -f "$work/big.bin"
# Many small files, in the scratch folder: what CLEAR spends per file.
fresh_small="rm -rf $scratch/clear && cp -a $out/src/scatter $scratch/clear"
if wanted clear-small; then
  eval "$fresh_small"
  (cd "$scratch/clear" && "$bin/clear" '*.*' >/dev/null)
  check "clear deletes every file" test -z "$(ls -A "$scratch/clear")"
fi
pair clear-small "$scratch" "cd clear && $bin/clear '*.*' >/dev/null" "$fresh_small" \
  1.0 "cd clear && shred -n 0 -z --remove=unlink -- *" "$fresh_small"
rm -rf "$scratch/clear"

# A new host folder keeps the case it is typed in: the path is typed as
# mkdir is given it. Both send their output to /dev/null, so that the shell
# hyperfine starts them in does the same for each.
mkdir -p "$work/burrow"
pair burrow "$work/burrow" "$bin/burrow 'p\\q\\r\\s\\t\\u\\v\\w\\x\\y' >/dev/null" "rm -rf $work/burrow/p" \
  1.0 "mkdir -p p/q/r/s/t/u/v/w/x/y >/dev/null" "rm -rf $work/burrow/p"
if wanted burrow; then
  check "burrow makes the path" test -d "$work/burrow/p/q/r/s/t/u/v/w/x/y"
fi
rm -rf "$work/burrow"

# A start in a subfolder of the folder of FILES entries, against the same
# run started in a subfolder of an empty folder, and against the peers.
pair start "$crowd/big/sub" "$bin/roster '*.txt' >/dev/null" : \
  2.0 "cd $crowd/empty/sub && $bin/roster '*.txt' >/dev/null" : \
  - "find . -name '*.txt' >/dev/null" :
pair start-burrow "$crowd/big/sub" "$bin/burrow x >/dev/null" "rm -rf $crowd/big/sub/x" \
  1.0 "mkdir -p x >/dev/null" "rm -rf $crowd/big/sub/x"
if wanted start; then
  check "roster in the subfolder finds its file" \
    grep -q 'F        TXT' <(cd "$crowd/big/sub" && "$bin/roster" '*.txt' /b)
fi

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
# The same moves in one process: a folder, a copy with its times, an unlink.
cat >"$out/scatter_one.py" <<'PY'
import glob, os, shutil
for f in glob.glob("*.*"):
    d = f.rsplit(".", 1)[0]
    os.mkdir(d)
    shutil.copy2(f, d)
    os.unlink(f)
PY
scatter_one="python3 $out/scatter_one.py"
pair scatter "$work/scatter" "$bin/scatter '*.*' >/dev/null" "$fresh_scatter" \
  1.0 "$scatter_one" "$fresh_scatter" \
  - "for f in *.*; do d=\${f%.*}; mkdir \"\$d\" && cp -p \"\$f\" \"\$d/\" && rm \"\$f\"; done" "$fresh_scatter"
fresh_sbig="rm -rf $work/scatter/* && cp --sparse=never $out/src/sbig.bin $work/scatter/big.bin && sync"
pair scatter-big "$work/scatter" "$bin/scatter BIG.BIN >/dev/null" "$fresh_sbig" \
  1.2 "mkdir big && cp -p big.bin big/ && rm big.bin" "$fresh_sbig"
rm -rf "$work/scatter"

# --- the FAT image --------------------------------------------------------
if wanted img-roster; then
  rm -f "$state"
  use A:
  (cd "$out/data" && "$bin/roster" '*.*' >"$out/img-roster.txt")
  check "roster lists the image" grep -q "^ *$((IMG_FILES + IMG_DIRS + 1)) file(s)" "$out/img-roster.txt"
fi
pair img-roster "$out/data" "$bin/roster '*.*' >/dev/null" "$bin/branchkit use A: >/dev/null" \
  0.5 "mdir -/ -i $img ::/ >/dev/null" :

# The copy is on the disk before a run starts, so that a run that flushes
# the image does not wait for the copy's own writes.
fresh_img="cp --sparse=always $out/img/bench.img $img && sync $img && (cd $out/data && $bin/branchkit use A: >/dev/null)"
if wanted img-raze; then
  eval "$fresh_img"
  (cd "$out/data" && "$bin/raze" 'A:\DATA' <"$yes" >"$out/img-raze.txt")
  check "raze empties the image" test -z "$(mdir -b -i "$img" ::/ 2>/dev/null)"
  check "the image stays clean" fsck.fat -n "$img" >/dev/null
fi
pair img-raze "$out/data" "$bin/raze 'A:\\DATA' <$yes >/dev/null" "$fresh_img" \
  0.5 "mdeltree -i $img ::/DATA" "$fresh_img"

# SWEEP /a deletes every file and keeps the folders; mdel deletes the same
# files, named one by one (mtools has no walk that keeps the folders).
(cd "$out/src/imgtree" && find data -type f | sed 's|^|::/|') >"$out/img-files.txt"
if wanted img-sweep; then
  eval "$fresh_img"
  (cd "$out/data" && "$bin/sweep" '*.*' /a >/dev/null)
  check "sweep deletes every file of the image" test -z "$(mdir -/ -b -i "$img" ::/ 2>/dev/null | grep -v '/$' | head -1)"
  check "the image stays clean" fsck.fat -n "$img" >/dev/null
fi
pair img-sweep "$out/data" "$bin/sweep '*.*' /a >/dev/null" "$fresh_img" \
  0.5 "xargs -a $out/img-files.txt mdel -i $img" "$fresh_img"

# RAZE and SWEEP /a on the image against the same build without flushes:
# what keeping the image sound through a power cut costs.
if [[ -n ${nfbin:-} ]]; then
  pair img-raze-flush "$out/data" "$bin/raze 'A:\\DATA' <$yes >/dev/null" "$fresh_img" \
    1.2 "$nfbin/raze 'A:\\DATA' <$yes >/dev/null" "$fresh_img"
  pair img-sweep-flush "$out/data" "$bin/sweep '*.*' /a >/dev/null" "$fresh_img" \
    1.2 "$nfbin/sweep '*.*' /a >/dev/null" "$fresh_img"
fi

# SCATTER of 25 and of 500 files and CLEAR of 50 files in a folder of the
# image, against mtools doing the same (mmd, then mmove of each file, or
# mdel of each) and against the same build without flushes: what keeping
# the image sound through a power cut costs a run of many small writes.
# The files are put on a fresh copy of the image before each run.
many_files() {  # DIR COUNT BYTES
  mkdir -p "$1"
  if [[ $(find "$1" -type f | wc -l) != "$2" ]]; then
    rm -rf "$1" && mkdir -p "$1"
    for ((k = 1; k <= $2; k++)); do head -c "$3" /dev/urandom >"$1/F$k.TXT"; done
  fi
}
for spec in s25:25:30000 s500:500:2000 c50:50:5000; do
  IFS=: read -r tag count bytes <<<"$spec"
  many_files "$out/src/$tag" "$count" "$bytes"
  prep="$fresh_img && mmd -i $img ::/M && mcopy -i $img $out/src/$tag/* ::/M/ && (cd $out/data && $bin/branchkit use 'A:\\M' >/dev/null)"
  names=$(cd "$out/src/$tag" && ls | sed 's/\.TXT$//' | tr '\n' ' ')
  if [[ $tag == c* ]]; then
    ours="$bin/clear '*.*' >/dev/null"
    nf="${nfbin:-}/clear '*.*' >/dev/null"
    peer="mdel -i $img $(for n in $names; do printf '::/M/%s.TXT ' "$n"; done)"
    label=img-clear$count
  else
    ours="$bin/scatter '*.*' >/dev/null"
    nf="${nfbin:-}/scatter '*.*' >/dev/null"
    peer="mmd -i $img $(for n in $names; do printf '::/M/%s ' "$n"; done) && for n in $names; do mmove -i $img ::/M/\$n.TXT ::/M/\$n/; done"
    label=img-scatter$count
  fi
  if wanted "$label"; then
    eval "$prep"
    (cd "$out/data" && eval "$ours")
    check "$label leaves the image clean" fsck.fat -n "$img" >/dev/null
    if [[ $tag == c* ]]; then
      check "$label deletes the files" test -z "$(mdir -b -i "$img" ::/M 2>/dev/null | grep -v '/$' | head -1)"
    else
      check "$label moves the files" mdir -i "$img" ::/M/F1/F1.TXT >/dev/null
    fi
  fi
  pair "$label" "$out/data" "$ours" "$prep" 1.0 "$peer" "$prep"
  [[ -n ${nfbin:-} ]] && pair "$label-flush" "$out/data" "$ours" "$prep" 1.3 "$nf" "$prep"
done

if wanted img-burrow; then
  eval "$fresh_img"
  (cd "$out/data" && "$bin/burrow" 'P\Q\R\S\T\U\V\W\X\Y' >/dev/null)
  check "burrow makes the path on the image" mdir -i "$img" ::/P/Q/R/S/T/U/V/W/X/Y >/dev/null
  check "the image stays clean" fsck.fat -n "$img" >/dev/null
fi
# BURROW checks the whole volume before its first write and flushes what
# must reach the medium first; mmd does neither. fsck.fat -n before mmd
# does the check's share of that work.
mmd_levels="mmd -i $img ::/P ::/P/Q ::/P/Q/R ::/P/Q/R/S ::/P/Q/R/S/T ::/P/Q/R/S/T/U ::/P/Q/R/S/T/U/V ::/P/Q/R/S/T/U/V/W ::/P/Q/R/S/T/U/V/W/X ::/P/Q/R/S/T/U/V/W/X/Y"
pair img-burrow "$out/data" "$bin/burrow 'P\\Q\\R\\S\\T\\U\\V\\W\\X\\Y' >/dev/null" "$fresh_img" \
  0.5 "$mmd_levels" "$fresh_img" \
  1.0 "fsck.fat -n $img >/dev/null && $mmd_levels" "$fresh_img"
# The same on an image the last run of the suite wrote to, as a user's
# second command finds it: the record it left spares the whole check.
again_img="$fresh_img && (cd $out/data && $bin/burrow 'O' >/dev/null)"
pair img-burrow-again "$out/data" "$bin/burrow 'P\\Q\\R\\S\\T\\U\\V\\W\\X\\Y' >/dev/null" "$again_img" \
  1.0 "$mmd_levels" "$again_img"
eval "$fresh_img"

# BURROW and RAZE of a folder of 100 files on two big images: one of
# 100,000 files in 1,000 folders (1 GiB), one of 50,000 files in 500
# folders (2 GiB); as found (the whole check) and as the suite last left
# it, against mtools and against the build without flushes.
burrow_levels="'P\\Q\\R\\S\\T\\U\\V\\W\\X\\Y'"
for spec in 100k:mem:J 2g:g2:K; do
  IFS=: read -r tag src letter <<<"$spec"
  runimg=$out/img/run-$tag.img
  fresh="cp --sparse=always $out/img/$src.img $runimg && sync $runimg && (cd $out/data && $bin/branchkit use $letter: >/dev/null)"
  again="$fresh && (cd $out/data && $bin/burrow 'O' >/dev/null)"
  levels=${mmd_levels//$img/$runimg}
  if wanted "img-$tag-burrow" || wanted "img-$tag-raze"; then
    eval "$again"
    (cd "$out/data" && eval "$bin/burrow $burrow_levels" >/dev/null && "$bin/raze" 'DATA\D00000' <"$yes" >/dev/null)
    check "burrow and raze on the $tag image" test -z "$(mdir -b -i "$runimg" ::/data/d00000 2>/dev/null)"
    check "the $tag image stays clean" fsck.fat -n "$runimg" >/dev/null
  fi
  pair "img-$tag-burrow" "$out/data" "$bin/burrow $burrow_levels >/dev/null" "$fresh" \
    1.0 "$levels" "$fresh"
  pair "img-$tag-burrow-again" "$out/data" "$bin/burrow $burrow_levels >/dev/null" "$again" \
    1.0 "$levels" "$again"
  pair "img-$tag-raze" "$out/data" "$bin/raze 'DATA\\D00000' <$yes >/dev/null" "$again" \
    1.0 "mdeltree -i $runimg ::/data/d00000" "$again"
  if [[ -n ${nfbin:-} ]]; then
    pair "img-$tag-burrow-flush" "$out/data" "$bin/burrow $burrow_levels >/dev/null" "$again" \
      1.3 "$nfbin/burrow $burrow_levels >/dev/null" "$again"
    pair "img-$tag-raze-flush" "$out/data" "$bin/raze 'DATA\\D00000' <$yes >/dev/null" "$again" \
      1.3 "$nfbin/raze 'DATA\\D00000' <$yes >/dev/null" "$again"
  fi
  eval "$fresh"
done

# --- the exFAT card -------------------------------------------------------
# ROSTER and SIZE on an exFAT image of EX_FILES files, and SCATTER and
# BURROW there, against the one peer that reads and writes exFAT without
# this suite: the FUSE driver (find, du, mkdir and cp through it; a write
# counts its unmount, which puts what it wrote on the image). Only where
# the machine can mount one (root, /dev/fuse, mount.exfat-fuse, losetup).
EX_FILES=${BENCH_EX_FILES:-$((PHOTOS))}
EX_MIB=${BENCH_EX_MIB:-1024}
cat >"$out/fuse-on.sh" <<'EOT'
#!/bin/sh
# fuse-on.sh IMAGE MOUNT [ro]: the FUSE driver on a loop device over IMAGE.
set -e
loop=$(losetup -f --show ${3:+-r} "$1")
echo "$loop" >"$2.loop"
mkdir -p "$2"
mount.exfat-fuse ${3:+-o ro} "$loop" "$2" >/dev/null 2>&1
EOT
cat >"$out/fuse-off.sh" <<'EOT'
#!/bin/sh
# fuse-off.sh MOUNT: unmounted, its loop device let go.
umount "$1" 2>/dev/null
[ -f "$1.loop" ] && losetup -d "$(cat "$1.loop")" 2>/dev/null
rm -f "$1.loop"
true
EOT
chmod +x "$out/fuse-on.sh" "$out/fuse-off.sh"
can_fuse() {
  [[ $(id -u) == 0 && -w /dev/fuse ]] && command -v mount.exfat-fuse >/dev/null &&
    command -v mkfs.exfat >/dev/null && command -v losetup >/dev/null
}
if can_fuse && { wanted ex-roster || wanted ex-size || wanted ex-scatter || wanted ex-burrow ||
  wanted ex-burrow-again || wanted memory; }; then
  card=$out/img/card.img
  exmnt=$out/exmnt
  "$out/fuse-off.sh" "$exmnt"
  exstamp="files=$EX_FILES mib=$EX_MIB seed=$SEED gen=$(cksum <"$gen" | cut -d' ' -f1)"
  if [[ ! -f $out/card.stamp || $(cat "$out/card.stamp") != "$exstamp" ]]; then
    say "making the exFAT card ($exstamp)"
    rm -rf "$out/src/cardtree" "$out/src/cardm"
    python3 "$gen" tree "$out/src/cardtree/data" "$EX_FILES" "$((EX_FILES / 50))" 2 "$((SEED + 8))"
    python3 "$gen" flat "$out/src/cardm" 200 "$((SEED + 9))"
    rm -f "$card"
    truncate -s "${EX_MIB}M" "$card"
    # Clusters of 4 KiB, as a card of a few GiB has them.
    mkfs.exfat -c 4K -L BENCH "$card" >/dev/null
    "$out/fuse-on.sh" "$card" "$exmnt"
    if ! { cp -r "$out/src/cardtree/data" "$exmnt/" && mkdir "$exmnt/M" && cp "$out/src/cardm/"* "$exmnt/M/"; }; then
      "$out/fuse-off.sh" "$exmnt"
      die "cannot fill the card"
    fi
    "$out/fuse-off.sh" "$exmnt"
    fsck.exfat -n "$card" >/dev/null || die "the new card $card is not clean"
    echo "$exstamp" >"$out/card.stamp"
  fi
  runcard=$out/img/run-card.img
  echo "L: $runcard" >>"$BRANCHKIT_HOME/drives"
  fresh_card="$out/fuse-off.sh $exmnt; cp --sparse=always $card $runcard && sync $runcard && (cd $out/data && $bin/branchkit use L: >/dev/null)"
  eval "$fresh_card"
  if wanted ex-roster; then
    (cd "$out/data" && "$bin/roster" '*.*' >"$out/ex-roster.txt")
    n=$(find "$out/src/cardtree/data" "$out/src/cardm" ! -name '.*' | wc -l)
    check "roster lists the card" grep -q "^ *$n file(s)" "$out/ex-roster.txt"
  fi
  # The walks read the card while the FUSE driver holds it, read only.
  "$out/fuse-on.sh" "$runcard" "$exmnt" ro
  pair ex-roster "$out/data" "$bin/roster '*.*' >/dev/null" "$bin/branchkit use L: >/dev/null" \
    1.0 "find $exmnt -name '*' -printf '%s %t %h\\n' >/dev/null" :
  pair ex-size "$out/data" "$bin/size 'L:\\' >/dev/null" : \
    1.0 "du -b --max-depth=1 $exmnt >/dev/null" :
  "$out/fuse-off.sh" "$exmnt"
  if wanted ex-scatter || wanted ex-burrow; then
    eval "$fresh_card"
    (cd "$out/data" && "$bin/branchkit" use 'L:\M' >/dev/null && "$bin/scatter" '*.*' >/dev/null)
    (cd "$out/data" && "$bin/burrow" 'L:\P\Q\R\S\T\U\V\W\X\Y' >/dev/null)
    check "scatter and burrow leave the card clean" fsck.exfat -n "$runcard" >/dev/null
    "$out/fuse-on.sh" "$runcard" "$exmnt" ro
    check "scatter moves the files" test -z "$(find "$exmnt/M" -maxdepth 1 -type f | head -1)"
    check "burrow makes the path" test -d "$exmnt/P/Q/R/S/T/U/V/W/X/Y"
    "$out/fuse-off.sh" "$exmnt"
  fi
  card_m="$fresh_card && (cd $out/data && $bin/branchkit use 'L:\\M' >/dev/null)"
  card_rw="$fresh_card && $out/fuse-on.sh $runcard $exmnt"
  pair ex-scatter "$out/data" "$bin/scatter '*.*' >/dev/null" "$card_m" \
    1.0 "cd $exmnt/M && for f in *; do mkdir \"\$f.d\" && cp -p \"\$f\" \"\$f.d/\" && rm \"\$f\"; done && cd / && $out/fuse-off.sh $exmnt" "$card_rw"
  exlevels="mkdir -p $exmnt/P/Q/R/S/T/U/V/W/X/Y && $out/fuse-off.sh $exmnt"
  pair ex-burrow "$out/data" "$bin/burrow 'P\\Q\\R\\S\\T\\U\\V\\W\\X\\Y' >/dev/null" "$fresh_card" \
    1.0 "$exlevels" "$card_rw"
  card_again="$fresh_card && (cd $out/data && $bin/burrow 'O' >/dev/null)"
  pair ex-burrow-again "$out/data" "$bin/burrow 'P\\Q\\R\\S\\T\\U\\V\\W\\X\\Y' >/dev/null" "$card_again" \
    1.0 "$exlevels" "$card_again && $out/fuse-on.sh $runcard $exmnt"
  "$out/fuse-off.sh" "$exmnt"
  eval "$fresh_card"
fi

# --- peak memory ----------------------------------------------------------
# ROSTER and RAZE keep one open directory per level of the walk, so their
# peak should follow the depth of the tree, not its size: the same on a tree
# a tenth the size, a little more on one ten times deeper; on images the
# same for IMG_FILES files and for IMG_BIG.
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
    printf 'roster\tsystem tree\t%s\n' "$(peak "$out/real/tree" "$bin/roster" '*.*')"
    printf 'roster\tcamera folder\t%s\n' "$(peak "$out/cam/photos" "$bin/roster" '*.*')"
    printf 'find\thost\t%s\n' "$(peak "$out/data/tree" find . -name '*' -printf '%s %t %h\n')"
    printf 'find\tdeep\t%s\n' "$(peak "$out/deep" find . -name '*' -printf '%s %t %h\n')"
    printf 'find\tsystem tree\t%s\n' "$(peak "$out/real/tree" find . -name '*' -printf '%s %t %h\n')"
    printf 'find\tcamera folder\t%s\n' "$(peak "$out/cam/photos" find . -name '*' -printf '%s %t %h\n')"
    cp -a "$out/small" "$scratch/raze"
    printf 'raze\tsmall\t%s\n' "$(peak "$scratch" "$bin/raze" RAZE)"
    cp -a "$out/data/tree" "$scratch/raze"
    printf 'raze\thost\t%s\n' "$(peak "$scratch" "$bin/raze" RAZE)"
    cp -a "$out/deep" "$out/deepwork/r"
    printf 'raze\tdeep\t%s\n' "$(peak "$out/deepwork" "$bin/raze" R)"
    check "raze removes the deep copy" test ! -e "$out/deepwork/r"
    cp -a "$out/deep" "$out/deepwork/r"
    printf 'rm -rf\tdeep\t%s\n' "$(peak "$out/deepwork" rm -rf r)"
    use A:
    printf 'roster\timage, %s files\t%s\n' "$((IMG_FILES + IMG_DIRS))" "$(peak "$out/data" "$bin/roster" '*.*')"
    use B:
    printf 'roster\timage, %s files\t%s\n' "$((IMG_BIG + IMG_BIG / 100))" "$(peak "$out/data" "$bin/roster" '*.*')"
    if [[ -n ${runcard:-} ]]; then
      use L:
      printf 'roster\texFAT card, %s files\t%s\n' "$((EX_FILES + EX_FILES / 50))" "$(peak "$out/data" "$bin/roster" '*.*')"
      printf 'size\texFAT card, %s files\t%s\n' "$((EX_FILES + EX_FILES / 50))" "$(peak "$out/data" "$bin/size" '.')"
    fi
    rm -f "$state"
  } >"$out/memory.tsv"
  rm -rf "$scratch/raze" "$out/deepwork/r"
  column -t -s $'\t' "$out/memory.tsv" 2>/dev/null || cat "$out/memory.tsv"
fi

rm -rf "$scratch"

# --- report ---------------------------------------------------------------
say "results"
python3 "$here/report.py" "$out" "files=$FILES dirs=$DIRS depth=$DEPTH/$DEEP_DEPTH big=${BIG_MIB}MiB image=$IMG_FILES files/$IMG_DIRS dirs scatter=$SCATTER system tree=$real_src ($(find "$out/real/tree" -mindepth 1 | wc -l) entries) camera folder=$PHOTOS files runs=$RUNS×$ROUNDS"
