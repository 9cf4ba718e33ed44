#include "recording.h"

#include <span>

#include <fmt/format.h>

#include "tw/maintenance.h"
#include "tw/text.h"

namespace tw::cli {

Recording::Said Recording::store(const Sample& sample, MonoClock::time_point now) {
    Said said;
    if (auto w = db::insert_samples(conn_, std::span<const Sample>(&sample, 1)); !w) {
        said.err += fmt::format("tw: write failed: {}\n", w.error());
        said.write_error = w.error();
    }
    ++count_;
    if (maintenance_unfinished_ || !last_maintenance_ || now - *last_maintenance_ >= maintenance_every) {
        // The 600 s count from the start of a pass, however many samples it is spread over.
        if (!maintenance_unfinished_) last_maintenance_ = now;
        // The budget is on the real clock: it bounds how long this sample's clean-up takes.
        const auto until = MonoClock::now() + budget_;
        const auto m = maintenance::run(conn_, sample.ts, retention_days_, [&] { return MonoClock::now() < until; });
        maintenance_unfinished_ = m && !m->finished;
        if (!m) said.err += fmt::format("tw: cleanup failed: {}\n", m.error());
    }
    if (count_ % progress_every == 0)
        said.out += fmt::format("{}  {} samples recorded\n", day_time_text(sample.ts), count_);
    return said;
}

}  // namespace tw::cli
