#include "tw/platform/descriptor_budget.h"

#include <algorithm>

#include "tw/platform/system_info.h"

namespace tw::platform {

namespace {

// No more than anything here could need.
constexpr rlim_t most_descriptors = rlim_t{1} << 16;

}  // namespace

rlim_t wanted_soft_limit(const struct rlimit& now) {
    const rlim_t hard = now.rlim_max == RLIM_INFINITY ? most_descriptors : std::min(now.rlim_max, most_descriptors);
    return now.rlim_cur != RLIM_INFINITY && now.rlim_cur < hard ? hard : now.rlim_cur;
}

std::uint64_t usable_descriptors(rlim_t soft) { return soft == RLIM_INFINITY ? most_descriptors : soft; }

std::uint64_t raise_descriptor_limit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (const rlim_t wanted = wanted_soft_limit(lim); wanted != lim.rlim_cur) {
        struct rlimit raised = lim;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return usable_descriptors(lim.rlim_cur);
}

std::size_t kept_file_budget(std::uint64_t soft_limit) {
    // The database, its log, the sensors and the kept machine files need the rest.
    const std::uint64_t reserve = std::max<std::uint64_t>(64, soft_limit / 8);
    return soft_limit > reserve ? static_cast<std::size_t>(soft_limit - reserve) : 0;
}

std::size_t kept_io_budget(std::size_t budget, std::size_t processes) {
    // Every sample reads every process's stat, so those come first, with room for some more
    // processes than last time; the io files get what is left.
    const std::size_t stat_room = processes + processes / 8 + 16;
    return budget > stat_room ? budget - stat_room : 0;
}

DescriptorBudget::DescriptorBudget(std::uint64_t descriptors) : total_(kept_file_budget(descriptors)) {}

void DescriptorBudget::start_refresh(std::size_t processes) {
    io_share_ = kept_io_budget(total_, processes);
    io_kept_ = 0;
}

void DescriptorBudget::keep(File kind, Fd& slot, Fd fresh) {
    if (!fresh.valid() || kept_ >= total_) return;
    if (kind == File::io) {
        if (io_kept_ >= io_share_) return;
        ++io_kept_;
    }
    slot = std::move(fresh);
    ++kept_;
}

void DescriptorBudget::carry_io(Fd& slot) {
    if (!slot.valid()) return;
    if (io_kept_ < io_share_) {
        ++io_kept_;
    } else {
        slot.reset();
        --kept_;
    }
}

void DescriptorBudget::close(File kind, Fd& slot) {
    if (!slot.valid()) return;
    slot.reset();
    --kept_;
    if (kind == File::io) --io_kept_;
}

void DescriptorBudget::close_leftover(Fd& slot) {
    if (!slot.valid()) return;
    slot.reset();
    --kept_;
}

}  // namespace tw::platform
