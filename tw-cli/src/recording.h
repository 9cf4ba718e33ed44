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
    // How long one sample's clean-up may go on before the rest waits for the next sample, so
    // that a large backlog never holds up the recording for more than a moment.
    static constexpr std::chrono::milliseconds maintenance_budget{250};

    Recording(db::Connection& conn, std::uint32_t retention_days, MonoClock::duration budget = maintenance_budget)
        : conn_(conn), retention_days_(retention_days), budget_(budget) {}

    struct Said {
        std::string out;  // progress lines, for standard output
        std::string err;  // failed writes and clean-ups, for standard error
        // Why the sample could not be stored (the database's text); absent when it was.
        std::optional<std::string> write_error;
    };

    // Stores one sample taken at `now` on the monotonic clock. A failed write still counts; the
    // clean-up runs after the first sample and then whenever 600 s have passed since the last
    // attempt, failed or not. A clean-up that runs out of its budget goes on after the next
    // sample, until it is done or fails.
    Said store(const Sample& sample, MonoClock::time_point now);

    std::uint64_t count() const { return count_; }

private:
    db::Connection& conn_;
    std::uint32_t retention_days_;
    MonoClock::duration budget_;
    std::optional<MonoClock::time_point> last_maintenance_;
    bool maintenance_unfinished_ = false;
    std::uint64_t count_ = 0;
};

}  // namespace tw::cli
