#!/bin/sh
# Usage: fuzz/run.sh [BUILD_DIR] [SECONDS]
#
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang in BUILD_DIR
# (default build-fuzz beside this folder) and runs each for SECONDS seconds
# (default 60) on its seed corpus, keeping what it finds in a working corpus
# of the build folder. A single number as the only argument is SECONDS.
# Exits non-zero when a fuzzer finds a fault; the input that shows it is
# left in the current folder (crash-*, timeout-*).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${BRANCHKIT_FUZZ_BUILD:-$here/../build-fuzz}
secs=60
case $# in
  0) ;;
  1) case $1 in
       *[!0-9]* | '') build=$1 ;;
       *) secs=$1 ;;
     esac ;;
  2) build=$1 secs=$2 ;;
  *) echo "usage: $0 [BUILD_DIR] [SECONDS]" >&2; exit 2 ;;
esac
mkdir -p "$build"
build=$(cd "$build" && pwd)

CC=clang CXX=clang++ cmake -S "$here/.." -B "$build" -DBRANCHKIT_FUZZ=ON -DBRANCHKIT_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=""
for src in "$here"/*_fuzz.cpp; do
  targets="$targets $(basename "$src" .cpp)"
done
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j4

# Seeds: FAT images from make_corpus.sh; a few command lines and machine
# texts written here.
seed() { # DIR NAME PRINTF-FORMAT
  mkdir -p "$1"
  [ -f "$1/$2" ] || printf "$3" >"$1/$2"
}
seeds=$build/fuzz/seeds
[ -d "$seeds/fat" ] || "$here/make_corpus.sh" "$seeds/fat" >/dev/null
# exfat_fuzz starts from the exFAT seeds among them and those kept.
mkdir -p "$seeds/exfat"
cp "$seeds/fat/"exfat* "$here/regressions/exfat_fuzz/"* "$seeds/exfat/" 2>/dev/null || true
seed "$seeds/args" sweep '\001\001\000\001a\000*.TXT\000/a\000'
seed "$seeds/args" joined '\000\020\001\000ABC?\000C:\\OLD\\*.DOC/A/b\000x//\000/\000'
seed "$seeds/args" many '\002\003\000\000P\000a\000b\000c\000/p/p/P\000/?\000'
seed "$seeds/table" drives 'C: /\n# a comment\n  a:\t/etc/hostname  \n\nZ: /tmp\n'
seed "$seeds/table" state 'current C\ncwd C \\WORK\\SRC\ncwd A \\\nstart /tmp\n'

for t in $targets; do
  name=${t%_fuzz}
  corpus=$build/fuzz/corpus/$name
  mkdir -p "$corpus" "$seeds/$name"
  echo "== $t for $secs seconds"
  "$build/bin/$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" "$seeds/$name"
done
