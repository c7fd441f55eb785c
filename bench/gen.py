#!/usr/bin/env python3
"""Builds the benchmark's data trees, the same every time for the same seed.

    gen.py tree DIR FILES DIRS DEPTH SEED   a tree of DIRS folders DEPTH deep
                                            holding FILES files
    gen.py flat DIR FILES SEED               FILES files in one folder, each
                                            with its own base name
    gen.py big FILE MIB SEED                 one file of MIB MiB
    gen.py empty DIR FILES DIRS              FILES empty files spread over
                                            DIRS folders (for memory)
    gen.py photos DIR FILES SEED             a camera folder: FILES files
                                            named IMG_20240101_000123.jpg

Folder and file names are short so that the deepest folder still fits a
65-character DOS path: folders at depth 1 are named from a counter ("A0",
"A1", ...), deeper ones "D" (one to a parent) or "D0".."D9" and so on.
About one file in twenty has a long lower-case name that only an alias can
show. Sizes are mixed: half are under 512 bytes, most of the rest under
4 KiB, and one in ten is a sparse file of up to 64 KiB. Every entry gets a
fixed modification time drawn from the seed.
"""

import os
import random
import sys

EXTS = ["txt", "c", "h", "doc", "dat", "bak", ""]
DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def name36(n, width):
    s = ""
    for _ in range(width):
        s = DIGITS[n % 36] + s
        n //= 36
    return s


def digits(n, least):
    """How many digits, at least `least`, name n folders."""
    width = least
    while 36**width < n:
        width += 1
    return width


def plan(dirs, depth):
    """The folders of the tree, as relative paths, parents first.

    The top holds `width` subtrees; every level below the top but the last
    fans out by the same number, and the last level takes what is left of
    `dirs`, spread evenly over its parents, so exactly `dirs` folders are
    made. A deep tree is made of chains (a fan-out of one); a shallow one
    takes the fan-out that puts about ten subtrees at the top."""
    if depth <= 1:
        return [name36(i, 3) for i in range(dirs)]
    fan = 1
    if depth < 8:
        while dirs / sum((fan + 1)**k for k in range(depth)) >= 10:
            fan += 1
    width = max(1, dirs // sum(fan**k for k in range(depth)))
    out = [name36(i, digits(width, 2)) for i in range(width)]
    level = list(out)
    for _ in range(1, depth - 1):
        nxt = []
        for parent in level:
            for k in range(fan):
                nxt.append(parent + "/D" + ("" if fan == 1 else name36(k, 1 if fan <= 36 else 2)))
        out += nxt
        level = nxt
    for j in range(max(0, dirs - len(out))):
        k = j // len(level)
        out.append(level[j % len(level)] + "/" + name36(k, digits(k + 1, 1)))
    return out


def file_size(rng):
    r = rng.random()
    if r < 0.5:
        return rng.randrange(0, 512), False
    if r < 0.9:
        return rng.randrange(512, 4096), False
    return rng.randrange(4096, 65536), True


def file_name(rng, n):
    if rng.random() < 0.05:
        return "longname_%06d.text" % n
    ext = rng.choice(EXTS)
    base = "f%06d" % n
    return base + ("." + ext if ext else "")


def write_file(path, size, sparse, rng, stamp):
    with open(path, "wb") as f:
        if sparse:
            f.write(rng.randbytes(64))
            f.truncate(size)
        else:
            f.write(rng.randbytes(size))
    os.utime(path, (stamp, stamp))


def stamp_of(rng):
    # 1995-01-01 to 2019-12-31, even seconds as DOS keeps them.
    return 788918400 + 2 * rng.randrange(0, 394444800)


def tree(root, files, dirs, depth, seed):
    rng = random.Random(seed)
    os.makedirs(root)
    folders = plan(dirs, depth)
    for p in folders:
        os.mkdir(os.path.join(root, p))
    places = [""] + folders
    counts = [0] * len(places)
    for _ in range(files):
        counts[rng.randrange(len(places))] += 1
    n = 0
    for where, count in zip(places, counts):
        for _ in range(count):
            n += 1
            size, sparse = file_size(rng)
            write_file(os.path.join(root, where, file_name(rng, n)), size, sparse, rng,
                       stamp_of(rng))
    for p in reversed(folders):
        s = stamp_of(rng)
        os.utime(os.path.join(root, p), (s, s))


def flat(root, files, seed):
    rng = random.Random(seed)
    os.makedirs(root)
    for n in range(files):
        size = rng.randrange(0, 8192)
        ext = rng.choice(EXTS[:-1])
        write_file(os.path.join(root, "s%05d.%s" % (n, ext)), size, False, rng, stamp_of(rng))


def big(path, mib, seed):
    rng = random.Random(seed)
    block = rng.randbytes(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def empty(root, files, dirs):
    os.makedirs(root)
    dirs = max(1, dirs)
    for d in range(dirs):
        os.mkdir(os.path.join(root, "d%05d" % d))
    for n in range(files):
        open(os.path.join(root, "d%05d" % (n % dirs), "e%06d.dat" % n), "wb").close()


def photos(root, files, seed):
    """Names as a phone's camera gives them, one shot every few seconds
    from 2024-01-01 on (a burst in one second gets a suffix), each file a
    few KiB dated when it was taken."""
    import datetime
    rng = random.Random(seed)
    os.makedirs(root)
    t = datetime.datetime(2024, 1, 1, 9, 0, 0)
    last = ""
    burst = 0
    for _ in range(files):
        t += datetime.timedelta(seconds=rng.choice([0, 1, 2, 3, 5, 8, 13, 60, 600]))
        name = t.strftime("IMG_%Y%m%d_%H%M%S")
        if name == last:
            burst += 1
            shown = "%s_%d.jpg" % (name, burst)
        else:
            burst = 0
            shown = name + ".jpg"
        last = name
        stamp = int(t.replace(tzinfo=datetime.timezone.utc).timestamp())
        write_file(os.path.join(root, shown), rng.randrange(512, 4096), False, rng, stamp)


def main(argv):
    kind = argv[1]
    if kind == "tree":
        tree(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]))
    elif kind == "flat":
        flat(argv[2], int(argv[3]), int(argv[4]))
    elif kind == "big":
        big(argv[2], int(argv[3]), int(argv[4]))
    elif kind == "empty":
        empty(argv[2], int(argv[3]), int(argv[4]))
    elif kind == "photos":
        photos(argv[2], int(argv[3]), int(argv[4]))
    else:
        sys.exit("gen.py: unknown kind " + kind)


if __name__ == "__main__":
    main(sys.argv)
