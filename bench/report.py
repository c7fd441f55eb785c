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

LABELS = {
    "roster": ("ROSTER *.*", "find -name '*' -printf"),
    "size": ("SIZE .", "du -b --max-depth=1"),
    "raze": ("RAZE", "rm -rf"),
    "clear": ("CLEAR", "shred -n 1 -u"),
    "clear-a": ("CLEAR /A", "shred -n 6 -u"),
    "hop": ("HOP (pass 2)", "find -type d -name -print -quit"),
    "burrow": ("BURROW (10 levels)", "mkdir -p"),
    "scatter": ("SCATTER *.*", "mkdir+cp+rm loop"),
    "img-roster": ("ROSTER *.* (image)", "mdir -/"),
    "img-raze": ("RAZE (image)", "mdeltree"),
}


def times(out, name):
    got = {"ours": [], "peer": []}
    for path in sorted(glob.glob(os.path.join(out, "json", name + ".*.json"))):
        with open(path) as f:
            for result in json.load(f)["results"]:
                got[result["command"]] += result["times"]
    return got


def main():
    out, sizes = sys.argv[1], sys.argv[2]
    rows = []
    with open(os.path.join(out, "cases.txt")) as f:
        for line in f:
            name, aim = line.rstrip("\n").split("\t")[:2]
            t = times(out, name)
            if not t["ours"] or not t["peer"]:
                continue
            ours = statistics.median(t["ours"])
            peer = statistics.median(t["peer"])
            ratio = ours / peer if peer > 0 else float("inf")
            utility, peertool = LABELS.get(name, (name, "peer"))
            rows.append((name, utility, peertool, ours, peer, ratio,
                         None if aim == "-" else float(aim), len(t["ours"])))

    head = ["utility", "peer", "our median (s)", "peer median (s)", "ratio", "aim", "runs"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    csv = ["case,utility,peer,ours_s,peer_s,ratio,aim,runs"]
    for name, utility, peertool, ours, peer, ratio, aim, n in rows:
        mark = "" if aim is None or ratio <= aim else " (over)"
        shown = "-" if aim is None else "%.1f" % aim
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
        md += ["", "Peak resident memory (KiB). host: the host tree; small: a tree with a "
               "tenth of its files and folders; deep: as many files and folders, ten times "
               "as deep.", "",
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
