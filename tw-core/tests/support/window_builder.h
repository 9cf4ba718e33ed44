#pragma once
// Builds windows of samples for rule tests, so that each case reads as one row of a table:
//   Window(10).cpu(90).program("tw", 40).each([](Sample& s) { s.sensors.temp = 95; })

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tw/rules.h"
#include "tw/sample.h"

namespace tw {
// Readable failures for whole findings.
inline void PrintTo(const Finding& f, std::ostream* os) {
    *os << "{\"" << f.title << "\" " << cause_id_text(f.cause) << " [" << confidence_text(f.confidence) << "] score "
        << f.score;
    for (const auto& e : f.evidence) *os << "\n    - " << e;
    if (f.advice) *os << "\n    > " << *f.advice;
    *os << "}";
}
}  // namespace tw

namespace twtest {

using tw::Sample;

inline constexpr std::int64_t t0 = 1'700'000'000;  // 22:13:20 UTC
inline constexpr std::uint64_t mib = 1ULL << 20;
inline constexpr std::uint64_t gib = 1ULL << 30;

// Moment texts are local time: every rule test runs in UTC.
inline void use_utc() {
    setenv("TZ", "UTC0", 1);
    tzset();
}

inline tw::ProcSample prog(std::string name, float cpu, std::uint64_t disk = 0, std::uint64_t mem = 0,
                           std::uint32_t n = 1) {
    return tw::ProcSample{.name = std::move(name), .n = n, .cpu = cpu, .disk = disk, .mem = mem};
}

// n samples `step` seconds apart from `start`; 16 GiB of memory, a quarter of it in use.
class Window {
public:
    explicit Window(std::size_t n = 0, std::int64_t step = 1, std::int64_t start = t0) {
        s_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            s_[i].ts = start + static_cast<std::int64_t>(i) * step;
            s_[i].mem_total = 16 * gib;
            s_[i].mem_used = 4 * gib;
        }
    }

    // f(Sample&) or f(Sample&, index) on samples [from, to).
    template <typename F>
    Window& range(std::size_t from, std::size_t to, F f) {
        for (std::size_t i = from; i < to && i < s_.size(); ++i) {
            if constexpr (std::is_invocable_v<F, Sample&, std::size_t>) f(s_[i], i);
            else f(s_[i]);
        }
        return *this;
    }
    template <typename F>
    Window& each(F f) {
        return range(0, s_.size(), f);
    }
    template <typename F>
    Window& at(std::size_t i, F f) {
        return range(i, i + 1, f);
    }

    Window& cpu(float pct) {
        return each([=](Sample& s) { s.cpu = pct; });
    }
    Window& mem_pct(double pct, std::uint64_t total = 16 * gib) {
        return each([=](Sample& s) {
            s.mem_total = total;
            s.mem_used = static_cast<std::uint64_t>(std::llround(static_cast<double>(total) * pct / 100.0));
        });
    }
    Window& swap(std::uint64_t bytes) {
        return each([=](Sample& s) { s.swap_used = bytes; });
    }
    Window& mhz(std::uint32_t v) {
        return each([=](Sample& s) { s.mhz = v; });
    }
    Window& disk(std::uint64_t bytes_per_s) {
        return each([=](Sample& s) { s.disk = bytes_per_s; });
    }
    // The same program in every sample.
    Window& program(std::string name, float cpu, std::uint64_t disk = 0, std::uint64_t mem = 0, std::uint32_t n = 1) {
        return each([&](Sample& s) { s.procs.push_back(prog(name, cpu, disk, mem, n)); });
    }
    // Moves every sample after i so that sample i + 1 comes `secs` after sample i.
    Window& gap_after(std::size_t i, std::int64_t secs) {
        if (i + 1 >= s_.size()) return *this;
        const std::int64_t shift = s_[i].ts + secs - s_[i + 1].ts;
        for (std::size_t k = i + 1; k < s_.size(); ++k) s_[k].ts += shift;
        return *this;
    }

    const std::vector<Sample>& samples() const { return s_; }
    std::vector<Sample>& samples() { return s_; }
    operator std::span<const Sample>() const { return s_; }
    std::int64_t ts(std::size_t i) const { return s_.at(i).ts; }

private:
    std::vector<Sample> s_;
};

inline std::vector<std::string> titles(const std::vector<tw::Finding>& fs) {
    std::vector<std::string> v;
    for (const auto& f : fs) v.push_back(f.title);
    return v;
}

inline const tw::Finding* find_title(const std::vector<tw::Finding>& fs, std::string_view title) {
    for (const auto& f : fs) {
        if (f.title == title) return &f;
    }
    return nullptr;
}

// Findings compared whole: texts, kind and confidence exactly, the score to float precision.
inline testing::AssertionResult same_findings(const std::vector<tw::Finding>& got,
                                              const std::vector<tw::Finding>& want) {
    bool ok = got.size() == want.size();
    for (std::size_t i = 0; ok && i < got.size(); ++i) {
        const auto& g = got[i];
        const auto& w = want[i];
        ok = g.title == w.title && g.evidence == w.evidence && g.advice == w.advice && g.confidence == w.confidence &&
             g.cause == w.cause && std::fabs(g.score - w.score) <= 1e-5f * std::fabs(w.score) + 1e-6f;
    }
    if (ok) return testing::AssertionSuccess();
    auto r = testing::AssertionFailure();
    r << "\ngot:";
    for (const auto& f : got) r << "\n  " << testing::PrintToString(f);
    r << "\nwant:";
    for (const auto& f : want) r << "\n  " << testing::PrintToString(f);
    return r;
}

// An expected finding, of the kind cause_id_of_title gives its title: a rule must set that same
// kind, or the window would name a finding differently from its stored answer.
inline tw::Finding finding(std::string title, tw::Confidence c, float score, std::vector<std::string> evidence,
                           std::optional<std::string> advice = std::nullopt) {
    const tw::CauseId cause = tw::cause_id_of_title(title);
    return tw::Finding{.title = std::move(title),
                       .evidence = std::move(evidence),
                       .advice = std::move(advice),
                       .score = score,
                       .confidence = c,
                       .cause = cause};
}

// One row of a rule table: a window and the whole answer expected for it, best first.
struct AnswerCase {
    const char* name;
    Window w;
    std::uint32_t best_mhz = 0;
    std::vector<tw::Finding> want;
    tw::RuleThresholds t = tw::RuleThresholds::defaults();
};

inline void expect_answers(const std::vector<AnswerCase>& cases) {
    use_utc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_findings(tw::rules::explain(c.w, c.best_mhz, c.t), c.want));
    }
}

}  // namespace twtest
