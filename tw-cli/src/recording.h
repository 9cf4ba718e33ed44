#pragma once
// What the recorder does with each sample once it has it: store it, count it, keep the database
// inside its retention, and say how far it has got.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "schedule.h"
#include "tw/db.h"
#include "tw/sample.h"

namespace tw::cli {

class Recording {
public:
    static constexpr std::chrono::seconds maintenance_every{600};
    static constexpr std::uint64_t progress_every = 60;

    Recording(db::Connection& conn, std::uint32_t retention_days) : conn_(conn), retention_days_(retention_days) {}

    struct Said {
        std::string out;  // progress lines, for standard output
        std::string err;  // failed writes and clean-ups, for standard error
        // Why the sample could not be stored (the database's text); absent when it was.
        std::optional<std::string> write_error;
    };

    // Stores one sample taken at `now` on the monotonic clock. A failed write still counts; the
    // clean-up runs after the first sample and then whenever 600 s have passed since the last
    // attempt, failed or not.
    Said store(const Sample& sample, MonoClock::time_point now);

    std::uint64_t count() const { return count_; }

private:
    db::Connection& conn_;
    std::uint32_t retention_days_;
    std::optional<MonoClock::time_point> last_maintenance_;
    std::uint64_t count_ = 0;
};

}  // namespace tw::cli
