#include "tw/memory.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "tw/num.h"

namespace tw::memory {

namespace {

constexpr double drop_ratio = 0.5;
constexpr std::size_t look_around = GrowthTracker::look;
constexpr double median_drop_ratio = 0.5;
constexpr std::size_t min_points = 24;
constexpr std::int64_t min_span_s = 3600;
constexpr int slices = 6;
constexpr std::size_t min_per_slice = 2;
constexpr double tolerance = 0.95;
constexpr double min_growth_mib = 500;
constexpr double min_ratio = 1.5;

// Median of the latest `k` values of the ring, k <= look_around.
double ring_median(const std::array<double, look_around>& ring, std::size_t count, std::size_t k) {
    std::array<double, look_around> buf{};
    for (std::size_t j = 0; j < k; ++j) buf[j] = ring[(count - k + j) % look_around];
    return upper_median(std::span<double>(buf.data(), k));
}

// The stretch since the latest restart: enough points over an hour, six slices whose medians
// never fall back by more than the tolerance, and a large enough rise from the first to the last.
std::optional<MemoryGrowth> stretch_growth(std::string_view name, std::span<const MemoryPoint> points) {
    const std::size_t m = points.size();
    if (m < min_points) return std::nullopt;

    const std::int64_t first_ts = points.front().ts;
    const std::int64_t span = sat_sub_i64(points.back().ts, first_ts);
    if (span < min_span_s) return std::nullopt;

    const double width = static_cast<double>(span) / slices;
    std::array<std::vector<double>, slices> slice;
    for (auto& v : slice) v.reserve(m / slices + 1);
    for (const auto& p : points) {
        const double pos = static_cast<double>(sat_sub_i64(p.ts, first_ts)) / width;
        const int k = std::clamp(saturate_cast<int>(pos), 0, slices - 1);
        slice[static_cast<std::size_t>(k)].push_back(p.value);
    }

    std::array<double, slices> med{};
    for (std::size_t k = 0; k < slice.size(); ++k) {
        if (slice[k].size() < min_per_slice) return std::nullopt;
        med[k] = upper_median(std::span<double>(slice[k]));
    }
    for (std::size_t k = 1; k < med.size(); ++k) {
        if (!(med[k] >= tolerance * med[k - 1])) return std::nullopt;
    }
    const double start = med.front();
    const double end = med.back();
    if (!(end - start >= min_growth_mib && end >= min_ratio * start)) return std::nullopt;

    return MemoryGrowth{std::string(name), first_ts, points.back().ts, start, end};
}

// ---- packing: a point is a few bytes; the values are nearly always whole MiB that change little ----

// Seven bits a byte, low first; at most 10 bytes. Returns the end.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(v);
    return out;
}

std::uint64_t get_varint(const std::uint8_t*& p) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return v;
    }
}

std::uint64_t zigzag(std::int64_t d) {
    return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}

std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1); }

// A value that a whole number gives back bit for bit: within +-2^53, not NaN, not -0.
bool whole(double v, std::int64_t& out) {
    if (!(v >= -0x1p53 && v <= 0x1p53)) return false;
    out = static_cast<std::int64_t>(v);
    return static_cast<double>(out) == v && !(out == 0 && std::signbit(v));
}

// Differences are taken modulo 2^64, so any two timestamps have one.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::vector<MemoryPoint> unpack(const std::vector<std::uint8_t>& packed, std::size_t n) {
    std::vector<MemoryPoint> out;
    out.reserve(n);
    const std::uint8_t* p = packed.data();
    std::int64_t ts = 0;
    std::int64_t last_whole = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ts = wrapping_add(ts, unzigzag(get_varint(p)));
        const std::uint64_t tag = get_varint(p);
        double value = 0;
        if ((tag & 1) == 0) {
            last_whole += unzigzag(tag >> 1);
            value = static_cast<double>(last_whole);
        } else {
            std::uint64_t bits = 0;
            for (int b = 0; b < 8; ++b) bits |= static_cast<std::uint64_t>(*p++) << (8 * b);
            value = std::bit_cast<double>(bits);
        }
        out.push_back({ts, value});
    }
    return out;
}

}  // namespace

double median(std::span<const MemoryPoint> points) {
    std::vector<double> values;
    values.reserve(points.size());
    for (const auto& p : points) values.push_back(p.value);
    return upper_median(std::span<double>(values));
}

std::optional<MemoryGrowth> find_growth(std::string_view name, std::vector<MemoryPoint> points) {
    GrowthTracker t;
    for (const auto& p : points) t.add(p.ts, p.value);
    points.clear();
    points.shrink_to_fit();
    return t.finish(name);
}

// The restart rule, scanned forward: a point below half of the one before is a candidate; it is
// judged once the look_around points from it on are in (or at the end), against the median of
// the look_around points before it, taken when it came. A later restart that passes replaces an
// earlier one, so the last to pass is the latest restart, as a scan from the end would find it.
void GrowthTracker::add(std::int64_t ts, double value) {
    const std::size_t i = count_;
    if (i >= 1 && value < drop_ratio * recent_[(i - 1) % look_around]) {
        waiting_[(waiting_first_ + waiting_n_) % look_around] = {i, ring_median(recent_, i, std::min(i, look_around))};
        ++waiting_n_;
    }
    recent_[i % look_around] = value;
    ++count_;
    pack(ts, value);
    while (waiting_n_ > 0 && count_ >= waiting_[waiting_first_].index + look_around) {
        judge(waiting_[waiting_first_], look_around);
        waiting_first_ = (waiting_first_ + 1) % look_around;
        --waiting_n_;
    }
}

void GrowthTracker::judge(const Candidate& c, std::size_t after_count) {
    const double after = ring_median(recent_, count_, after_count);
    if (after < median_drop_ratio * c.before) restart_at(c.index);
}

void GrowthTracker::restart_at(std::size_t index) {
    // The points before the restart are never looked at again.
    const auto kept = unpack(packed_, packed_n_);
    packed_.clear();
    packed_n_ = 0;
    last_ts_ = 0;
    last_whole_ = 0;
    for (std::size_t k = index - start_; k < kept.size(); ++k) pack(kept[k].ts, kept[k].value);
    start_ = index;
}

void GrowthTracker::pack(std::int64_t ts, double value) {
    std::uint8_t buf[20];  // two varints, or a varint, a tag and eight bytes
    std::uint8_t* p = put_varint(buf, zigzag(wrapping_sub(ts, last_ts_)));
    last_ts_ = ts;
    if (std::int64_t v = 0; whole(value, v)) {
        p = put_varint(p, zigzag(v - last_whole_) << 1);
        last_whole_ = v;
    } else {
        *p++ = 1;
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int b = 0; b < 8; ++b) *p++ = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    const std::size_t at = packed_.size();
    packed_.resize(at + static_cast<std::size_t>(p - buf));
    std::memcpy(packed_.data() + at, buf, static_cast<std::size_t>(p - buf));
    ++packed_n_;
}

std::optional<MemoryGrowth> GrowthTracker::finish(std::string_view name) {
    for (; waiting_n_ > 0; --waiting_n_) {
        const Candidate c = waiting_[waiting_first_];
        judge(c, count_ - c.index);
        waiting_first_ = (waiting_first_ + 1) % look_around;
    }
    if (packed_n_ < min_points) return std::nullopt;
    const auto points = unpack(packed_, packed_n_);
    return stretch_growth(name, points);
}

}  // namespace tw::memory
