# shellcheck shell=bash
# What the measuring scripts share. Sourced, not run:  . "$(dirname "$0")/lib.sh"
#
#   release_build [TARGET...]  builds the targets (default: tw) into build/release, always with the
#                              same flags, so the scripts never reconfigure that folder for each
#                              other; sets $tw to the release `tw`
#   use_scratch                makes $scratch, removed on exit, and points HOME, LOCALAPPDATA,
#                              XDG_* and TMPDIR into it, so nothing of the user's is touched
#   fill_processes N           starts idle `sleep` processes until the machine has about N
#   count_processes            the processes on the machine now
#   cpu_ms PID                 the CPU time of a process so far (utime + stime), in milliseconds
#   cpu_ns PID                 the same from the scheduler's count, in nanoseconds (finer)
#   median                     the median of the numbers on standard input, one a line
#   week_db                    makes $db, the 7-day database ending now, in the scratch folder
#   timing ARGS...             scripts/timing.py, with the files of $db dropped from the page
#                              cache before each cold run
#
# Processes a script starts in the background go into $started; they and the fillers are
# stopped on exit.

# shellcheck disable=SC2034  # for the scripts that source this
tw_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tw="$tw_root/build/release/tw-cli/tw"
scratch=""
fillers=()
started=()

release_build() {
  [ $# -gt 0 ] || set -- tw
  cmake -S "$tw_root" -B "$tw_root/build/release" -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=OFF \
    >/dev/null
  cmake --build "$tw_root/build/release" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target "$@"
}

lib_cleanup() {
  local p
  for p in "${fillers[@]}" "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap lib_cleanup EXIT

use_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tw-measure.XXXXXX")
  mkdir -p "$scratch/home" "$scratch/local" "$scratch/config" "$scratch/data" "$scratch/tmp"
  export HOME="$scratch/home" LOCALAPPDATA="$scratch/local" XDG_CONFIG_HOME="$scratch/config"
  export XDG_DATA_HOME="$scratch/data" TMPDIR="$scratch/tmp"
}

count_processes() { ls /proc | grep -c '^[0-9]'; }

fill_processes() {
  local have missing
  while have=$(count_processes) && [ "$have" -lt "$1" ]; do
    missing=$(($1 - have))
    for _ in $(seq "$missing"); do
      sleep 100000 &
      fillers+=($!)
    done
  done
}

# Fields 14 and 15 of /proc/<pid>/stat, counted after the command name (which may hold blanks).
cpu_ms() {
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f\n", ($12 + $13) * 1000 / hz }'
}

cpu_ns() {
  if [ -r "/proc/$1/schedstat" ]; then
    awk '{ print $1 }' "/proc/$1/schedstat"
  else
    echo $(( $(cpu_ms "$1") * 1000000 ))
  fi
}

week_db() {
  db="$scratch/week.db"
  "$tw_root/scripts/bench-db" "$db" >/dev/null
  echo "database: $(sqlite3 "$db" 'SELECT COUNT(*) FROM samples') samples," \
       "$(sqlite3 "$db" 'SELECT COUNT(*) FROM procs') program rows, $(du -h "$db" | cut -f1)"
}

timing() {
  python3 "$tw_root/scripts/timing.py" --cold-file "$db" --cold-file "$db-wal" --cold-file "$db-shm" "$@"
}

median() {
  sort -n | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) exit 1
      printf "%.9g\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

# Ends the script with status 2 unless VALUE is a whole number above 0:  positive_int NAME VALUE
positive_int() {
  case "$2" in ''|*[!0-9]*|0) echo "$0: $1 wants a whole number above 0" >&2; exit 2 ;; esac
}
