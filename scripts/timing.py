#!/usr/bin/env python3
"""Times commands side by side, warm and cold, for the measure-* scripts.

  timing.py --runs N [--cold-file PATH ...] [--medians FILE] LABEL=COMMAND ...

Each round runs every command once, in the order given, so that the commands of a pair meet the
same load. Warm: one untimed run first, then N timed rounds. Cold: before each run the pages of
the --cold-file files (the database and its companions) are written out and dropped from the page
cache; nothing else of the machine's cache is touched. Prints, per command and mode, the median
and the fastest wall time and the peak resident memory of the command's process.
"""
import os
import shlex
import subprocess
import sys
import tempfile
import time


def drop_pages(paths):
    for p in paths:
        try:
            fd = os.open(p, os.O_RDONLY)
        except FileNotFoundError:
            continue
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def peak_kib(argv):
    """Peak resident memory of one run, through GNU time: its own small process forks the
    command, so the figure is the command's and not a copy of this interpreter's."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, *argv], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(out.read().split()[-1])


def run_once(argv):
    """Wall seconds of one run; the output is thrown away."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"timing.py: {shlex.join(argv)} failed ({status})")
    return wall


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def main():
    args = sys.argv[1:]
    runs = 5
    cold_files = []
    commands = []
    medians_file = None
    while args:
        a = args.pop(0)
        if a == "--runs":
            runs = int(args.pop(0))
        elif a == "--cold-file":
            cold_files.append(args.pop(0))
        elif a == "--medians":
            medians_file = args.pop(0)
        elif "=" in a:
            label, cmd = a.split("=", 1)
            commands.append((label, shlex.split(cmd)))
        else:
            sys.exit(__doc__)
    if not commands or runs < 1:
        sys.exit(__doc__)

    width = max(len(label) for label, _ in commands)
    summary = []
    for mode in ("warm", "cold"):
        if mode == "cold" and not cold_files:
            continue
        times = {label: [] for label, _ in commands}
        peak = {label: 0 for label, _ in commands}
        if mode == "warm":
            for _, argv in commands:
                run_once(argv)
        for _ in range(runs):
            for label, argv in commands:
                if mode == "cold":
                    drop_pages(cold_files)
                times[label].append(run_once(argv))
        for label, argv in commands:
            if mode == "cold":
                drop_pages(cold_files)
            peak[label] = peak_kib(argv)
        for label, _ in commands:
            t = times[label]
            summary.append(f"{mode}\t{median(t):.6f}\t{peak[label]}\t{label}")
            print(f"{label:<{width}}  {mode}: median {median(t) * 1000:8.1f} ms   fastest {min(t) * 1000:8.1f} ms"
                  f"   peak {peak[label] / 1024:6.1f} MB   ({runs} runs)")
    if medians_file:
        with open(medians_file, "w") as f:
            f.write("\n".join(summary) + "\n")
    load = os.getloadavg()[0]
    print(f"load average while measuring: {load:.1f} on {os.cpu_count()} processors")


if __name__ == "__main__":
    main()
