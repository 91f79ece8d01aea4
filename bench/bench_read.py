"""Reading back into Arrow: varn.read_arrow of whole VARN files written at
each compression level (and of one column of the default one), against
pyarrow reading the same CSV (all cores) and the Parquet files (zstd and
snappy) pyarrow writes from it, all measured in this one process and run,
on the benchmark's generated data sets.

    python bench/bench_read.py [--sizes 100M] [--datasets trips,weblog,wide,text]
                               [--levels fast,default,small] [--typed-levels fast,default]
                               [--repeat 3] [--generator PATH] [--results-dir DIR]
    ./bench/run.sh --read [the same options]      # in the bench venv, after installing this build

Needs pyarrow and the varn package in the running interpreter (the bench
venv has both: .venv/bench/bin/python). The CSV files are the cached ones of
bench/run.sh in bench/data/ (generated with bench/gen/csvgen when missing;
--generator gives the binary, else it is compiled into build-bench/gen/).
The default VARN file is what compress_csv writes (every column text), the
others what varn.convert writes in the same dialect at the fast and small
levels; the typed ones (--typed-levels) what varn.convert writes with its
defaults (RFC 4180 reader, lossless types inferred) at those levels; the
Parquet files are what pyarrow writes from the CSV with its inferred types.
The figures go to DIR/read.md, read.json and read.png (default
bench/results), unless --no-write.

Each measurement is the median of --repeat runs after one untimed run,
wall seconds and CPU seconds of this process (all threads), with the inputs
in the page cache. Cached files older than their CSV or than the installed
module are written again.
Printed ratios:
  csv/varn      pyarrow.csv.read_csv (all cores) over varn.read_arrow, all columns
                (target: above 1)
  all/one       varn.read_arrow of all columns over one column (target: 5 or more)
  zstd/L        pyarrow.parquet.read_table of the zstd file over varn.read_arrow
                of the level-L file, all columns (above 1: varn is faster), by
                wall time and [by CPU time]; typed-L for the typed files
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import time
import types

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)

import bench as harness  # noqa: E402  (the cached data sets and their generator)


def timed(fn, repeat):
    """Median wall seconds and median CPU seconds of `repeat` calls, after
    one untimed call (the first call in a process pays for thread pools and
    allocator set-up, which later calls do not)."""
    walls, cpus = [], []
    result = fn()
    del result
    for _ in range(repeat):
        c0, t0 = time.process_time(), time.perf_counter()
        result = fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
        del result
    return statistics.median(walls), statistics.median(cpus)


def ensure_generator(path):
    if path:
        return path
    out = os.path.join(ROOT, "build-bench", "gen", "csvgen")
    src = os.path.join(BENCH, "gen", "csvgen.cpp")
    if not os.path.exists(out) or os.path.getmtime(src) > os.path.getmtime(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", out, src], check=True)
    return out


# What each timed reader is, in the order of the tables; `key` of the row dict.
def readers(levels, typed_levels):
    out = [("csv", "pyarrow.csv.read_csv", "pyarrow CSV"),
           ("zstd", "parquet zstd", "Parquet zstd"),
           ("snappy", "parquet snappy", "Parquet snappy")]
    out += [(level, f"varn {level}", f"VARN {level} (text)") for level in levels]
    out += [(f"typed-{level}", f"varn typed {level}", f"VARN {level} (typed)") for level in typed_levels]
    out += [("zstd1", "parquet zstd, one column", "Parquet zstd, one column"),
            ("one", "varn default, one column", "VARN default, one column")]
    return out


def write_results(results_dir, info, rows, levels, typed_levels):
    """read.md (tables), read.json (every figure) and read.png (a chart) in results_dir."""
    os.makedirs(results_dir, exist_ok=True)
    order = readers(levels, typed_levels)
    md = ["# Reading back: varn.read_arrow against Parquet and pyarrow's CSV reader", "",
          f"- Date: {info['date']}; revision {info['revision']}",
          f"- Command: `{info['command']}`",
          f"- Machine: {info['cores']} cores; load average (1 min) at start {info['load_start']:.2f}, "
          f"at end {info['load_end']:.2f}; pyarrow {info['pyarrow']}", "",
          f"Median of {info['repeat']} reads in one process, inputs in the page cache; wall seconds, "
          "CPU seconds of the process (all threads) in brackets, and the file's size. "
          "VARN text files: compress_csv's (default) and `varn.convert(dialect=\"plain\", level=...)`, "
          "every column text; typed: `varn.convert(level=...)`, the RFC 4180 reader with lossless types "
          "inferred; Parquet: pyarrow's, from the CSV with its inferred types.", ""]
    for r in rows:
        md += [f"## {r['file']} ({r['mb']:.0f} MB of CSV)", "",
               "| reader | wall s | CPU s | MB of CSV per s | file MB | zstd Parquet / this (wall) |",
               "|---|--:|--:|--:|--:|--:|"]
        for key, _, label in order:
            wall, cpu = r[key]
            size = r.get(key + "_mb")
            md.append(f"| {label} | {wall:.3f} | {cpu:.3f} | {r['mb'] / wall:,.0f} | "
                      f"{'' if size is None else f'{size:.1f}'} | {r['zstd'][0] / wall:.2f} |")
        md.append("")
    with open(os.path.join(results_dir, "read.md"), "w") as f:
        f.write("\n".join(md))
    with open(os.path.join(results_dir, "read.json"), "w") as f:
        json.dump({"machine": info, "results": rows}, f, indent=1)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed; no chart")
        return
    fig, axes = plt.subplots(1, len(rows), squeeze=False, figsize=(max(4.6 * len(rows), 10), 0.4 * len(order) + 1.6))
    for ax, r in zip(axes[0], rows):
        names = [label for _, _, label in order]
        vals = [r["mb"] / r[key][0] for key, _, _ in order]
        cols = ["#d62728" if key in ("default", "typed-default", "one")
                else "#ff9896" if key in levels or key.startswith("typed-")
                else "#9e9e9e" if key == "csv" else "#1f77b4"
                for key, _, _ in order]
        ax.barh(range(len(vals)), vals, color=cols)
        ax.set_yticks(range(len(vals)), names, fontsize=8)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_title(r["file"], fontsize=10)
        ax.tick_params(axis="x", labelsize=8)
        ax.set_xlabel("MB of CSV per second (log scale; higher is faster)", fontsize=8)
        for k, v in enumerate(vals):
            ax.text(v, k, f" {v:,.0f}", va="center", fontsize=7)
    from matplotlib.patches import Patch
    legend = [Patch(color="#d62728", label="VARN, default level"),
              Patch(color="#ff9896", label="VARN, fast and small levels"),
              Patch(color="#1f77b4", label="Parquet (pyarrow)"),
              Patch(color="#9e9e9e", label="CSV (pyarrow, all cores)")]
    fig.legend(handles=legend, loc="lower center", ncol=len(legend), fontsize=8, frameon=False)
    fig.suptitle(f"Reading into Arrow, median of {info['repeat']} on a shared {info['cores']}-core machine "
                 f"({info['date'][:10]})", fontsize=11)
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(os.path.join(results_dir, "read.png"), dpi=90)
    plt.close(fig)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="100M")
    p.add_argument("--datasets", default=",".join(harness.DATASETS))
    p.add_argument("--levels", default="fast,default,small")
    p.add_argument("--typed-levels", default="fast,default",
                   help="levels of the typed files to read too (empty: none)")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--generator", default=None)
    p.add_argument("--data-dir", default=os.path.join(BENCH, "data"))
    p.add_argument("--results-dir", default=os.path.join(BENCH, "results"))
    p.add_argument("--no-write", action="store_true", help="print only; write no results files")
    args = p.parse_args(argv)
    levels = args.levels.split(",")
    typed_levels = [x for x in args.typed_levels.split(",") if x]
    if "default" not in levels or not set(levels) <= {"fast", "default", "small"}:
        p.error("--levels takes fast, default and small (default among them)")
    if not set(typed_levels) <= {"fast", "default", "small"}:
        p.error("--typed-levels takes fast, default and small")
    if args.repeat < 1:
        p.error("--repeat takes a positive count")

    import pyarrow as pa
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    import varn
    import varn_fileformat

    gen_args = types.SimpleNamespace(data_dir=args.data_dir, seed=args.seed,
                                     generator=ensure_generator(args.generator))
    out_dir = os.path.join(args.data_dir, "read")
    os.makedirs(out_dir, exist_ok=True)
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = float("nan")
    info = {"date": datetime.datetime.now().isoformat(timespec="seconds"),
            "command": "./bench/run.sh --read " + " ".join(argv), "cores": os.cpu_count(),
            "pyarrow": pa.__version__, "repeat": args.repeat, "load_start": load}
    try:
        info["revision"] = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                          capture_output=True, text=True).stdout.strip() or "?"
    except OSError:
        info["revision"] = "?"
    print(f"pyarrow {pa.__version__}, {pa.cpu_count()} cores for pyarrow, median of {args.repeat}, "
          f"wall seconds [CPU seconds]; load average {load:.2f}")
    order = readers(levels, typed_levels)
    rows = []
    for size in map(harness.parse_size, args.sizes.split(",")):
        for dataset in args.datasets.split(","):
            csv, meta = harness.ensure_csv(gen_args, dataset, size)
            base = os.path.join(out_dir, os.path.basename(csv)[:-4])

            def stale(path, built=os.path.getmtime(varn_fileformat.__file__)):
                if not os.path.exists(path):
                    return True
                made = os.path.getmtime(path)
                # A VARN file written by an earlier build may differ (levels).
                return made < os.path.getmtime(csv) or (path.endswith(".varn") and made < built)

            vpaths = {level: f"{base}.{level}.varn" for level in levels}
            vpaths.update({f"typed-{level}": f"{base}.typed-{level}.varn" for level in typed_levels})
            for key, path in vpaths.items():
                if stale(path):
                    if key == "default":
                        varn_fileformat.compress_csv(csv, path)
                    elif key.startswith("typed-"):
                        varn.convert(csv, path, level=key[6:], report=False)
                    else:
                        varn.convert(csv, path, dialect="plain", level=key, report=False)
            ppaths = {codec: f"{base}.{codec}.parquet" for codec in ("zstd", "snappy")}
            if any(stale(p) for p in ppaths.values()):
                table = pcsv.read_csv(csv)
                for codec, path in ppaths.items():
                    pq.write_table(table, path, compression=codec)
                del table
            for path in (csv, *vpaths.values(), *ppaths.values()):
                harness.warm(path)
            col = varn.open(vpaths["default"]).columns[0]
            r = {"file": f"{dataset}-{harness.size_label(size)}", "mb": meta["bytes"] / 1e6,
                 "csv": timed(lambda: pcsv.read_csv(csv), args.repeat)}
            for codec, path in ppaths.items():
                r[codec] = timed(lambda: pq.read_table(path), args.repeat)
                r[codec + "_mb"] = os.path.getsize(path) / 1e6
            r["zstd1"] = timed(lambda: pq.read_table(ppaths["zstd"], columns=[col]), args.repeat)
            for key, path in vpaths.items():
                r[key] = timed(lambda: varn.read_arrow(path), args.repeat)
                r[key + "_mb"] = os.path.getsize(path) / 1e6
            r["one"] = timed(lambda: varn.read_arrow(vpaths["default"], columns=[col]), args.repeat)
            rows.append(r)
            print(f"\n{r['file']} ({r['mb']:.0f} MB of CSV)", flush=True)
            for key, name, _ in order:
                wall, cpu = r[key]
                size_mb = r.get(key + "_mb")
                print(f"  {name:<26}{wall:8.3f} s [{cpu:7.3f}]" +
                      (f"  {size_mb:8.1f} MB" if size_mb else ""), flush=True)
            print(f"  csv/varn {r['csv'][0] / r['default'][0]:.2f}  all/one {r['default'][0] / r['one'][0]:.1f}  " +
                  "  ".join(f"zstd/{key} {r['zstd'][0] / r[key][0]:.2f} [{r['zstd'][1] / r[key][1]:.2f}]"
                            for key in vpaths), flush=True)
    ok_csv = all(r["csv"][0] > r["default"][0] for r in rows)
    ok_one = all(r["default"][0] >= 5 * r["one"][0] for r in rows)
    print(f"\ntargets: all columns faster than pyarrow's CSV reader: {'met' if ok_csv else 'NOT met'}; "
          f"one column at least 5x faster than all: {'met' if ok_one else 'NOT met'}")
    for key in [*levels, *(f"typed-{level}" for level in typed_levels)]:
        faster = [r["file"] for r in rows if r[key][0] < r["zstd"][0]]
        print(f"varn {key} read faster than zstd Parquet (wall): {len(faster)} of {len(rows)} "
              f"({', '.join(faster) or 'none'})")
    try:
        info["load_end"] = os.getloadavg()[0]
    except OSError:
        info["load_end"] = float("nan")
    if not args.no_write:
        write_results(args.results_dir, info, rows, levels, typed_levels)
        print(f"wrote {os.path.relpath(args.results_dir, ROOT)}/read.md, read.json, read.png")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
