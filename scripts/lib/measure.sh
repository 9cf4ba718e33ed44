# Sourced by the measure-* scripts: a release build of tw, a scratch folder that stands in for
# the user's home (nothing of the user's is touched), the 7-day database, and the timing helper.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

measure_build() {
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target tw "$@" >/dev/null
  tw="$root/build/release/tw-cli/tw"
}

measure_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tw-measure.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  export HOME="$scratch/home" LOCALAPPDATA="$scratch/local" XDG_CONFIG_HOME="$scratch/config"
  export XDG_DATA_HOME="$scratch/data" TMPDIR="$scratch/tmp"
  mkdir -p "$HOME" "$LOCALAPPDATA" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR"
}

# A week of recordings ending now: db is its path.
measure_week_db() {
  db="$scratch/week.db"
  "$root/scripts/bench-db" "$db" >/dev/null
  echo "database: $(sqlite3 "$db" 'SELECT COUNT(*) FROM samples') samples," \
       "$(sqlite3 "$db" 'SELECT COUNT(*) FROM procs') program rows, $(du -h "$db" | cut -f1)"
}

# timing.py with the database's files dropped from the page cache for the cold runs.
measure_timing() {
  python3 "$root/scripts/lib/timing.py" --cold-file "$db" --cold-file "$db-wal" --cold-file "$db-shm" "$@"
}
