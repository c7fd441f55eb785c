#!/bin/sh
# Builds fat_fuzz with clang and runs it for SECONDS seconds (default 60) on
# the seed corpus of make_corpus.sh, keeping what it finds in a working
# corpus of the build folder. Exits non-zero when the fuzzer finds a fault;
# the input that shows it is left in the current folder (crash-*, timeout-*).
set -eu
secs=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${BRANCHKIT_FUZZ_BUILD:-$here/../build-fuzz}
CC=clang CXX=clang++ cmake -S "$here/.." -B "$build" -DBRANCHKIT_FUZZ=ON -DBRANCHKIT_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fat_fuzz -j4
seeds=$build/fuzz/seeds/fat
[ -d "$seeds" ] || "$here/make_corpus.sh" "$seeds" >/dev/null
corpus=$build/fuzz/corpus/fat
mkdir -p "$corpus"
exec "$build/bin/fat_fuzz" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus" "$seeds"
