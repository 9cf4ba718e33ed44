#pragma once
// The recording database: schema, settings, writing samples, reading windows back, and the log
// of `tw why` answers with the user's verdicts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tw/sample.h"
#include "tw/sqlite.h"

namespace tw::db {

using Connection = sqlite::Db;

template <typename T>
using Result = std::expected<T, std::string>;

// Raised with every column added, so that files of earlier versions gain it when opened.
inline constexpr std::int64_t schema_version = 3;
inline constexpr int busy_timeout_ms = 5000;

// How one field of SensorReading is stored: a nullable column of `samples`, NULL when absent.
// A reading held as float is stored as round(value x scale), halves away from zero and
// saturated; flags are stored as 0 or 1, whole numbers and bit sets as they are (scale 1).
template <typename T>
struct SensorColumn {
    const char* name;
    const char* sql_type;  // as the column is declared; every reader takes an integer
    std::optional<T> SensorReading::*field;
    float scale;
};

// Every sensor column, which is every field of SensorReading. The order is the file's: a new
// file gets the columns in this order and an older one gains its missing ones in it, so a new
// column goes at the end. Each statement, bind and read of a sample's sensors is made from this.
inline constexpr std::tuple sensor_columns{
    SensorColumn{"ac", "INTEGER", &SensorReading::ac, 1},         // 0 or 1
    SensorColumn{"batt", "INTEGER", &SensorReading::batt, 1},     // percent
    SensorColumn{"saver", "INTEGER", &SensorReading::saver, 1},   // 0 or 1
    SensorColumn{"temp", "INTEGER", &SensorReading::temp, 10},    // deg C x 10
    SensorColumn{"fpct", "INTEGER", &SensorReading::fpct, 10},    // percent x 10
    SensorColumn{"gpu", "INTEGER", &SensorReading::gpu, 10},      // percent x 10
    SensorColumn{"gtemp", "INTEGER", &SensorReading::gtemp, 10},  // deg C x 10
    SensorColumn{"gthr", "INTEGER", &SensorReading::gthr, 1},     // the GpuThrottleBits bits
    SensorColumn{"dq", "INTEGER", &SensorReading::dq, 100},       // requests x 100
    SensorColumn{"dlat", "INTEGER", &SensorReading::dlat, 10},    // ms x 10
    SensorColumn{"pgo", "INTEGER", &SensorReading::pgo, 1},       // pages per second
    SensorColumn{"dbusy", "INTEGER", &SensorReading::dbusy, 10},  // percent x 10
};

// What is recorded.
struct SampleSpan {
    std::int64_t count = 0;
    std::optional<std::int64_t> first_ts;
    std::optional<std::int64_t> last_ts;
    std::uint32_t best_mhz = 0;

    friend bool operator==(const SampleSpan&, const SampleSpan&) = default;
};

// One answer of `tw why` with the user's judgement.
struct WhyLogRow {
    std::int64_t id = 0;
    std::int64_t ts = 0;  // when the answer was given
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;
    std::vector<std::string> titles;  // best first
    std::string version;
    std::optional<std::string> verdict;  // "right", "partly" or "wrong"
    std::optional<std::string> note;

    friend bool operator==(const WhyLogRow&, const WhyLogRow&) = default;
};

// Opens (creating the file and its folder when missing) and prepares a connection.
// The error is SQLite's text.
Result<Connection> open(const std::filesystem::path& path);

// How a database that cannot be opened is reported: "can't open database {path}: {error}".
std::string open_error_text(const std::filesystem::path& path, std::string_view error);

// open() with its error reported as open_error_text says.
Result<Connection> open_named(const std::filesystem::path& path);

// Settings, tables and schema upgrade for a freshly opened connection (also ":memory:").
// On failure the connection is closed.
Result<Connection> setup(Connection db);

// Brings an older `samples` table up to the current schema; called by setup.
Result<void> migrate(Connection& db);

// Writes the samples with their programs in one transaction; on failure nothing is stored.
Result<void> insert_samples(Connection& db, std::span<const Sample> samples);

// Samples with from_ts <= ts <= to_ts, ordered by ts; programs attached only when asked.
Result<std::vector<Sample>> load_window(Connection& db, std::int64_t from_ts, std::int64_t to_ts, bool with_programs);

// The window without programs one sample at a time, in ts order, without keeping a list (the
// sample `visit` is given is reused for the next one).
Result<void> scan_window(Connection& db, std::int64_t from_ts, std::int64_t to_ts,
                         const std::function<void(const Sample&)>& visit);

// The window with its programs one sample at a time, in ts order, without keeping a list (the
// sample `visit` is given is reused for the next one), reading only what the blame report uses:
// ts, cpu, temp and ac of each sample, name, cpu and mem of each program. Every other field
// stays at its default, and a value of the wrong kind fails the read only in these columns.
Result<void> scan_blame_window(Connection& db, std::int64_t from_ts, std::int64_t to_ts,
                               const std::function<void(const Sample&)>& visit);

// The number of samples and the first and last ts are lookups, not scans.
Result<SampleSpan> sample_span(Connection& db);

// The samples up to a second: how many, and the newest of them.
struct RowsThrough {
    std::int64_t count = 0;
    std::optional<std::int64_t> newest_ts;  // absent for none

    friend bool operator==(const RowsThrough&, const RowsThrough&) = default;
};

// The samples with ts <= ts_max, in one look: the count of the whole table (from its smallest
// b-tree) less the rows after ts_max, so a lookup when few lie after it.
Result<RowsThrough> rows_through(Connection& db, std::int64_t ts_max);

// The best clock ever recorded, 0 when nothing is; an index makes it a lookup.
Result<std::uint32_t> best_mhz(Connection& db);

// Logs an answer; returns the new row's id.
Result<std::int64_t> log_why(Connection& db, std::int64_t ts, std::int64_t from_ts, std::int64_t to_ts,
                             std::span<const std::string> titles);

// Judges the answer logged as `id` (what log_why returned), replacing an earlier verdict and note;
// absent when the log holds no such answer.
Result<std::optional<WhyLogRow>> set_verdict(Connection& db, std::int64_t id, std::string_view verdict,
                                             std::optional<std::string_view> note);

// Judges the newest answer; absent when the log is empty.
Result<std::optional<WhyLogRow>> set_last_verdict(Connection& db, std::string_view verdict,
                                                  std::optional<std::string_view> note);

// Every logged answer, oldest first.
Result<std::vector<WhyLogRow>> why_log_rows(Connection& db);

}  // namespace tw::db
