#!/usr/bin/env python3
"""Turns the hyperfine results of run.sh into one table.

    report.py OUT SIZES

OUT is the work folder: cases.txt names the cases (name, aim, our command,
the peer's command), json/NAME.R.json holds round R of a case, memory.tsv
the peak memory figures. Writes OUT/results.md, OUT/results.csv and, when
gnuplot is at hand, OUT/results.png.
"""

import glob
import json
import os
import shutil
import statistics
import subprocess
import sys

# What each case runs, as the table names it: the utility, then its peers
# in the order run.sh gives them.
LABELS = {
    "roster": ("ROSTER *.*, generated tree", ["find -name '*' -printf '%s %t %h'"]),
    "size": ("SIZE ., generated tree", ["du -b --max-depth=1"]),
    "hop": ("HOP (found in pass 2), generated tree", ["find -type d -name N -print -quit"]),
    "raze": ("RAZE, generated tree", ["find -depth -printf '%s %p' -delete", "rm -rf"]),
    "sweep": ("SWEEP *.* /a, generated tree",
              ["find -type f -printf '%s %t %p' -delete", "find -type f -delete"]),
    "real-roster": ("ROSTER *.*, system tree", ["find -name '*' -printf '%s %t %h'"]),
    "real-size": ("SIZE ., system tree", ["du -b --max-depth=1"]),
    "real-hop": ("HOP of a name that is nowhere, system tree",
                 ["find -type d -name N -print -quit"]),
    "real-raze": ("RAZE, system tree", ["find -depth -printf '%s %p' -delete", "rm -rf"]),
    "real-sweep": ("SWEEP *.* /a, system tree",
                   ["find -type f -printf '%s %t %p' -delete", "find -type f -delete"]),
    "cam-roster": ("ROSTER *.*, camera folder", ["find -name '*' -printf '%s %t %h'"]),
    "cam-size": ("SIZE ., camera folder", ["du -b --max-depth=1"]),
    "cam-hop": ("HOP of a name that is nowhere, camera folder",
                ["find -type d -name N -print -quit"]),
    "cam-raze": ("RAZE, camera folder", ["find -depth -printf '%s %p' -delete", "rm -rf"]),
    "cam-sweep": ("SWEEP *.* /a, camera folder",
                  ["find -type f -printf '%s %t %p' -delete", "find -type f -delete"]),
    "raze-tty": ("RAZE on a terminal, small tree", ["find -depth -printf '%s %p' -delete"]),
    "clear": ("CLEAR, one big file", ["shred -n 0 -z --remove=unlink", "shred -n 1 -u"]),
    "clear-a": ("CLEAR /A, one big file", ["shred -n 6 --remove=unlink", "shred -n 6 -u"]),
    "clear-small": ("CLEAR *.*, many small files", ["shred -n 0 -z --remove=unlink"]),
    "burrow": ("BURROW (10 levels)", ["mkdir -p"]),
    "start": ("ROSTER started in a subfolder of a folder of 100,000 entries",
              ["the same started in a subfolder of an empty folder", "find -name"]),
    "start-burrow": ("BURROW of one level in a subfolder of a folder of 100,000 entries", ["mkdir -p"]),
    "scatter": ("SCATTER *.*, many files",
                ["mkdir, copy, unlink per file in one python3", "mkdir, cp -p, rm per file"]),
    "scatter-big": ("SCATTER, one big file", ["mkdir, cp -p, rm"]),
    "img-roster": ("ROSTER *.*, image", ["mdir -/"]),
    "img-raze": ("RAZE, image", ["mdeltree"]),
    "img-sweep": ("SWEEP *.* /a, image", ["mdel of every file"]),
    "img-raze-flush": ("RAZE, image", ["the same build without flushes"]),
    "img-sweep-flush": ("SWEEP *.* /a, image", ["the same build without flushes"]),
    "img-scatter25": ("SCATTER of 25 files, image", ["mmd, then mmove of each file"]),
    "img-scatter25-flush": ("SCATTER of 25 files, image", ["the same build without flushes"]),
    "img-scatter500": ("SCATTER of 500 files, image", ["mmd, then mmove of each file"]),
    "img-scatter500-flush": ("SCATTER of 500 files, image", ["the same build without flushes"]),
    "img-clear50": ("CLEAR of 50 files, image", ["mdel of each file (no overwrite)"]),
    "img-clear50-flush": ("CLEAR of 50 files, image", ["the same build without flushes"]),
    "img-burrow-again": ("BURROW (10 levels), image the suite wrote last",
                         ["mmd of each level, one process"]),
    "img-100k-burrow": ("BURROW (10 levels), image of 100,000 files", ["mmd of each level"]),
    "img-100k-burrow-again": ("BURROW (10 levels), image of 100,000 files the suite wrote last",
                              ["mmd of each level"]),
    "img-100k-burrow-flush": ("BURROW (10 levels), image of 100,000 files the suite wrote last",
                              ["the same build without flushes"]),
    "img-100k-raze": ("RAZE of a folder of 100 files, image of 100,000 files", ["mdeltree"]),
    "img-100k-raze-flush": ("RAZE of a folder of 100 files, image of 100,000 files",
                            ["the same build without flushes"]),
    "img-2g-burrow": ("BURROW (10 levels), 2 GiB image of 50,000 files", ["mmd of each level"]),
    "img-2g-burrow-again": ("BURROW (10 levels), 2 GiB image of 50,000 files the suite wrote last",
                            ["mmd of each level"]),
    "img-2g-burrow-flush": ("BURROW (10 levels), 2 GiB image of 50,000 files the suite wrote last",
                            ["the same build without flushes"]),
    "img-2g-raze": ("RAZE of a folder of 100 files, 2 GiB image of 50,000 files", ["mdeltree"]),
    "img-2g-raze-flush": ("RAZE of a folder of 100 files, 2 GiB image of 50,000 files",
                          ["the same build without flushes"]),
    "ex-roster": ("ROSTER *.*, exFAT card", ["find -printf through the FUSE driver"]),
    "ex-size": ("SIZE, exFAT card", ["du -b through the FUSE driver"]),
    "ex-scatter": ("SCATTER of 200 files, exFAT card",
                   ["mkdir, cp -p, rm per file through the FUSE driver, and its unmount"]),
    "ex-burrow": ("BURROW (10 levels), exFAT card", ["mkdir -p through the FUSE driver, and its unmount"]),
    "ex-burrow-again": ("BURROW (10 levels), exFAT card the suite wrote last",
                        ["mkdir -p through the FUSE driver, and its unmount"]),
    "img-burrow": ("BURROW (10 levels), image",
                   ["mmd of each level, one process", "fsck.fat -n, then the same mmd"]),
}


def times(out, name):
    got = {}
    for path in sorted(glob.glob(os.path.join(out, "json", name + ".*.json"))):
        with open(path) as f:
            for result in json.load(f)["results"]:
                got.setdefault(result["command"], []).extend(result["times"])
    return got


def main():
    out, sizes = sys.argv[1], sys.argv[2]
    rows = []
    with open(os.path.join(out, "cases.txt")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            name = fields[0]
            t = times(out, name)
            if not t.get("ours"):
                continue
            ours = statistics.median(t["ours"])
            utility, peers = LABELS.get(name, (name, []))
            for k in range(1, (len(fields) - 2) // 2 + 1):
                aim, cmd = fields[2 * k], fields[2 * k + 1]
                if not t.get("peer%d" % k):
                    continue
                peer = statistics.median(t["peer%d" % k])
                ratio = ours / peer if peer > 0 else float("inf")
                peertool = peers[k - 1] if k - 1 < len(peers) else cmd
                rows.append(("%s.%d" % (name, k), utility, peertool, ours, peer, ratio,
                             None if aim == "-" else float(aim), len(t["ours"])))

    head = ["utility", "peer", "our median (s)", "peer median (s)", "ratio", "aim", "runs"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    csv = ["case,utility,peer,ours_s,peer_s,ratio,aim,runs"]
    for name, utility, peertool, ours, peer, ratio, aim, n in rows:
        mark = "" if aim is None or ratio <= aim else " (over)"
        shown = "-" if aim is None else "%g" % aim
        lines.append("| %s | %s | %.4f | %.4f | %.2f%s | %s | %d |" %
                     (utility, peertool, ours, peer, ratio, mark, shown, n))
        csv.append('%s,"%s","%s",%.6f,%.6f,%.4f,%s,%d' %
                   (name, utility, peertool, ours, peer, ratio, "" if aim is None else shown, n))

    md = ["# Benchmark results", "", "Data: " + sizes + ".", "",
          "Medians of every timed run of every round; ratio = ours / peer.", ""]
    md += lines
    mem = os.path.join(out, "memory.tsv")
    if os.path.exists(mem):
        with open(mem) as f:
            rowsm = [l.rstrip("\n").split("\t") for l in f if l.strip()]
        md += ["", "Peak resident memory (KiB). host: the generated host tree; small: a "
               "tree with a tenth of its files and folders; deep: as many files and folders, "
               "ten times as deep; system tree and camera folder: the copies of the real "
               "workloads (a listing holds one directory's entries, so these follow the "
               "largest directory); the images: the bench's image and one five times its "
               "size.", "",
               "| program | tree | peak KiB |", "|---|---|---|"]
        md += ["| %s | %s | %s |" % tuple(r) for r in rowsm[1:]]
    text = "\n".join(md) + "\n"
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "results.csv"), "w") as f:
        f.write("\n".join(csv) + "\n")
    print(text)

    if shutil.which("gnuplot") and rows:
        dat = os.path.join(out, "results.dat")
        with open(dat, "w") as f:
            for name, _, _, _, _, ratio, aim, _ in rows:
                f.write("%s %.4f %s\n" % (name, ratio, "NaN" if aim is None else "%.2f" % aim))
        script = """
set terminal pngcairo size 900,480
set output '%s'
set title 'branchkit / peer, median time (lower is better)'
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.8
set yrange [0:*]
set ylabel 'ratio'
set xtics rotate by -30
set grid ytics
plot '%s' using 2:xtic(1) title 'ratio' lc rgb '#4477aa', \
     '' using 0:3 with points pt 7 ps 1.2 lc rgb '#cc3311' title 'aim', \
     1 with lines dt 2 lc rgb '#666666' notitle
""" % (os.path.join(out, "results.png"), dat)
        r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if r.returncode == 0:
            print("plot: " + os.path.join(out, "results.png"))


if __name__ == "__main__":
    main()
