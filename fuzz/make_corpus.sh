#!/bin/sh
# Makes the seed corpus of fat_fuzz in the folder given (default: corpus/fat
# next to this script): FAT12, FAT16 and FAT32 volumes made with mkfs.fat and
# filled with mtools, one as a partition of an MBR disk, each cut after its
# last used cluster. A seed is one byte of flags and then the image; the
# flags ask the target to pad the file with zeros to 2^k bytes (k in the low
# five bits), which restores the volume's full size.
set -eu
out=${1:-$(dirname "$0")/corpus/fat}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 TZ=UTC

# A little-endian number of $3 bytes at offset $2 of file $1.
num() {
  od -An -tu"$3" -j"$2" -N"$3" "$1" | tr -d ' '
}

# seed NAME IMAGE K [OFFSET]: writes the seed of IMAGE, whose volume starts
# at byte OFFSET, cut after the last used cluster of a freshly filled volume.
seed() {
  name=$1 img=$2 k=$3 off=${4:-0}
  vol=$work/vol
  dd if="$img" of="$vol" bs=512 skip=$((off / 512)) status=none
  bps=$(num "$vol" 11 2)
  spc=$(od -An -tu1 -j13 -N1 "$vol" | tr -d ' ')
  res=$(num "$vol" 14 2)
  nfats=$(od -An -tu1 -j16 -N1 "$vol" | tr -d ' ')
  roots=$(num "$vol" 17 2)
  fatsz=$(num "$vol" 22 2)
  [ "$fatsz" -eq 0 ] && fatsz=$(num "$vol" 36 4)
  data=$(( (res + nfats * fatsz) * bps + (roots * 32 + bps - 1) / bps * bps ))
  # mtools fills clusters from the start; 64 clusters cover what was put there.
  keep=$(( off + data + 64 * spc * bps ))
  size=$(wc -c < "$img")
  [ "$keep" -gt "$size" ] && keep=$size
  printf "\\$(printf %o "$k")" > "$out/$name"
  head -c "$keep" "$img" >> "$out/$name"
}

fill() {
  img=$1
  mlabel -i "$img" ::SEEDVOL
  mmd -i "$img" ::DIR ::DIR/SUB
  printf 'hello\n' > "$work/a"
  head -c 3000 /dev/urandom > "$work/b"
  mcopy -i "$img" "$work/a" ::A.TXT
  mcopy -i "$img" "$work/b" "::DIR/A long file name.bin"
  mcopy -i "$img" "$work/a" ::DIR/SUB/C.C
  mattrib -i "$img" +h +s +r ::DIR/SUB/C.C
  i=0
  while [ $i -lt 20 ]; do
    mcopy -i "$img" "$work/a" "::DIR/F$i.TXT"
    i=$((i + 1))
  done
}

# FAT12: a 1440 KiB floppy (2^21 bytes of padding covers it).
mkfs.fat -F 12 -C "$work/f12.img" 1440 >/dev/null
fill "$work/f12.img"
seed fat12 "$work/f12.img" 21
# The same with the writes before the walk (flag bit 5), and with B.TXT
# cross-linked with A.TXT: its slot is a copy of A.TXT's under another name.
seed fat12_writes_first "$work/f12.img" 53
cp "$work/f12.img" "$work/f12x.img"
mcopy -i "$work/f12x.img" "$work/a" ::B.TXT
root=$(( (1 + 2 * 9) * 512 ))
slot=$(od -An -tx1 -v "$work/f12x.img" -j "$root" -N 512 | tr -d ' \n' | grep -ob '422020202020202054585420' | head -1 | cut -d: -f1)
a=$(od -An -tx1 -v "$work/f12x.img" -j "$root" -N 512 | tr -d ' \n' | grep -ob '412020202020202054585420' | head -1 | cut -d: -f1)
dd if="$work/f12x.img" of="$work/f12x.img" bs=1 skip=$((root + a / 2 + 26)) seek=$((root + slot / 2 + 26)) count=2 conv=notrunc status=none
seed fat12_crosslinked "$work/f12x.img" 53

# FAT16 with 512-byte clusters, and with 4096-byte sectors.
mkfs.fat -F 16 -s 1 -C "$work/f16.img" 4096 >/dev/null
fill "$work/f16.img"
seed fat16 "$work/f16.img" 22
mkfs.fat -F 16 -S 4096 -s 1 -C "$work/f16s.img" 32768 >/dev/null
fill "$work/f16s.img"
seed fat16_4k "$work/f16s.img" 25

# FAT32 with one FAT copy, to keep the seed small.
mkfs.fat -F 32 -f 1 -s 1 -C "$work/f32.img" 40000 >/dev/null
fill "$work/f32.img"
seed fat32 "$work/f32.img" 26

# The FAT12 volume as the second entry of an MBR partition table, at sector 63.
dd if=/dev/zero of="$work/disk.img" bs=512 count=63 status=none
cat "$work/f12.img" >> "$work/disk.img"
# Entry 2: type 0x01 (FAT12), first sector 63, 2880 sectors; then the signature.
printf '\001\000\000\000\077\000\000\000\100\013\000\000' | dd of="$work/disk.img" bs=1 seek=$((446 + 16 + 4)) conv=notrunc status=none
printf '\125\252' | dd of="$work/disk.img" bs=1 seek=510 conv=notrunc status=none
seed mbr_fat12 "$work/disk.img" 22 32256

# exFAT as mkfs.exfat makes it (an empty card), cut after its first clusters:
# the boot region, the FAT, the bitmap, the up-case table and the root.
if command -v mkfs.exfat >/dev/null 2>&1; then
  truncate -s 4M "$work/ex.img"
  mkfs.exfat -L SEEDVOL "$work/ex.img" >/dev/null
  bps=$((1 << $(od -An -tu1 -j108 -N1 "$work/ex.img" | tr -d ' ')))
  spc=$((1 << $(od -An -tu1 -j109 -N1 "$work/ex.img" | tr -d ' ')))
  heap=$(num "$work/ex.img" 88 4)
  printf "\\$(printf %o 22)" > "$out/exfat"
  head -c $(( (heap + 8 * spc) * bps )) "$work/ex.img" >> "$out/exfat"
fi

ls -l "$out"
