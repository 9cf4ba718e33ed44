#!/usr/bin/env python3
"""Times commands side by side, warm and cold, for the measure-* scripts.

  timing.py --runs N [--cold-file PATH ...] [--medians FILE] [--pairs] LABEL=COMMAND ...

Each round runs every command once, in the order given, so that the commands of a pair meet the
same load. Warm: one untimed run first, then N timed rounds. Cold: before each run the pages of
the --cold-file files (the database and its companions) are written out and dropped from the page
cache; nothing else of the machine's cache is touched. Prints, per command and mode, the median
and the fastest wall time, the median CPU time (user + system, from the rusage of the command's
own process) and the peak resident memory of the command's process.

--pairs: the commands come in pairs, each followed by its reference; per pair and mode, the
median over the rounds of the first's CPU time divided by the second's in the same round, and
the same for the wall time.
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
    """Wall seconds and CPU seconds of one run; the output is thrown away. Spawned rather than
    forked, so that the child does no work of this interpreter's before the command starts."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, fd) for fd in (0, 1, 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(devnull)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"timing.py: {shlex.join(argv)} failed ({status})")
    return wall, usage.ru_utime + usage.ru_stime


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
    pairs = False
    while args:
        a = args.pop(0)
        if a == "--runs":
            runs = int(args.pop(0))
        elif a == "--cold-file":
            cold_files.append(args.pop(0))
        elif a == "--medians":
            medians_file = args.pop(0)
        elif a == "--pairs":
            pairs = True
        elif "=" in a:
            label, cmd = a.split("=", 1)
            commands.append((label, shlex.split(cmd)))
        else:
            sys.exit(__doc__)
    if not commands or runs < 1 or (pairs and len(commands) % 2):
        sys.exit(__doc__)

    width = max(len(label) for label, _ in commands)
    summary = []
    for mode in ("warm", "cold"):
        if mode == "cold" and not cold_files:
            continue
        times = {label: [] for label, _ in commands}
        cpu = {label: [] for label, _ in commands}
        peak = {label: 0 for label, _ in commands}
        if mode == "warm":
            for _, argv in commands:
                run_once(argv)
        for _ in range(runs):
            for label, argv in commands:
                if mode == "cold":
                    drop_pages(cold_files)
                wall, used = run_once(argv)
                times[label].append(wall)
                cpu[label].append(used)
        for label, argv in commands:
            if mode == "cold":
                drop_pages(cold_files)
            peak[label] = peak_kib(argv)
        for label, _ in commands:
            t = times[label]
            c = cpu[label]
            summary.append(f"{mode}\t{median(t):.6f}\t{peak[label]}\t{label}\t{median(c):.6f}")
            print(f"{label:<{width}}  {mode}: median {median(t) * 1000:8.1f} ms   fastest {min(t) * 1000:8.1f} ms"
                  f"   CPU {median(c) * 1000:7.2f} ms   peak {peak[label] / 1024:6.1f} MB   ({runs} runs)")
        if pairs:
            for (label, _), (ref, _) in zip(commands[0::2], commands[1::2]):
                by_cpu = median([a / b for a, b in zip(cpu[label], cpu[ref]) if b > 0])
                by_wall = median([a / b for a, b in zip(times[label], times[ref]) if b > 0])
                print(f"  {mode}: {label} / {ref}: CPU {by_cpu:.2f}x, wall {by_wall:.2f}x"
                      f" (median of {runs} paired runs)")
    if medians_file:
        with open(medians_file, "w") as f:
            f.write("\n".join(summary) + "\n")
    load = os.getloadavg()[0]
    print(f"load average while measuring: {load:.1f} on {os.cpu_count()} processors")


if __name__ == "__main__":
    main()
