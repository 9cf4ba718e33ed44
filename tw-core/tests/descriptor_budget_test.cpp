/*
 * Checks how many descriptors a process may hold open and how a budget divides them between stat
 * files and io files. The first test runs a table of soft and hard limits through two pure
 * calculations. The second replays scripted steps through Refreshes, which opens /dev/null for the
 * files offered and holds what the budget keeps in vectors. After a step the budget's count is
 * compared both with the scripted number and with the vector sizes, so steps depend on those
 * before them in the same case.
 */
#include "tw/platform/descriptor_budget.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tw::Fd;
using tw::platform::DescriptorBudget;
using File = DescriptorBudget::File;

TEST(DescriptorBudget, SoftLimitRisesOnlyToTheHardLimit) {
    constexpr rlim_t inf = RLIM_INFINITY;
    struct Case {
        const char* what;
        rlim_t soft, hard;
        rlim_t want_soft;
        std::uint64_t usable;
    };
    const Case cases[] = {
        {"raised to the hard limit", 1024, 4096, 4096, 4096},
        {"already at the hard limit", 1024, 1024, 1024, 1024},
        {"an unlimited hard limit: up to 65536", 1024, inf, 65536, 65536},
        {"a hard limit beyond 65536: up to 65536", 1024, rlim_t{1} << 20, 65536, 65536},
        {"a soft limit beyond 65536 stays", 100000, rlim_t{1} << 20, 100000, 100000},
        {"an unlimited soft limit stays and counts as 65536", inf, inf, inf, 65536},
    };
    for (const auto& c : cases) {
        // The second check starts from the expected soft limit, not the computed one, so an error
        // in the first calculation does not spill into it. With 1024 and an unlimited hard limit,
        // both results are 65536; with both unlimited, the soft limit stays unlimited while the
        // usable count is 65536.
        EXPECT_EQ(tw::platform::wanted_soft_limit({c.soft, c.hard}), c.want_soft) << c.what;
        EXPECT_EQ(tw::platform::usable_descriptors(c.want_soft), c.usable) << c.what;
    }
}

// Plays refreshes against one budget with real descriptors: the stat files and this refresh's io
// files it keeps, and the io files of the previous refresh that are still to be taken over.
struct Refreshes {
    DescriptorBudget budget;
    std::vector<Fd> stats, ios, carried;

    enum class Op { refresh, stat, io, carry, close_stat, close_io, leftover };
    // Offers, carries or closes `count` files; returns how many were kept, stayed or closed.
    std::size_t play(Op op, std::size_t count) {
        std::size_t n = 0;
        switch (op) {
            case Op::refresh:
                // Last refresh's io files move over still open and without telling the budget, so
                // they go on counting: 20 kept io files still show as 20 right after the refresh.
                for (auto& fd : ios) carried.push_back(std::move(fd));
                ios.clear();
                budget.start_refresh(count);
                return 0;
            case Op::stat: return offer(File::stat, stats, count);
            case Op::io: return offer(File::io, ios, count);
            case Op::carry:
                for (std::size_t i = 0; i < count && !carried.empty(); ++i) {
                    Fd fd = std::move(carried.back());
                    carried.pop_back();
                    // The budget decides through the descriptor itself: still valid afterwards
                    // means it stays and joins this refresh's io files, otherwise it was closed.
                    // With 20 carried and a share of 4, 4 stay and the count drops from 20 to 4.
                    budget.carry_io(fd);
                    if (fd.valid()) {
                        ios.push_back(std::move(fd));
                        ++n;
                    }
                }
                return n;
            case Op::close_stat: return close(File::stat, stats, count);
            case Op::close_io: return close(File::io, ios, count);
            case Op::leftover:
                for (std::size_t i = 0; i < count && !carried.empty(); ++i) {
                    // Validity has to be read before the call below, which closes the descriptor.
                    if (carried.back().valid()) ++n;
                    budget.close_leftover(carried.back());
                    carried.pop_back();
                }
                return n;
        }
        return n;
    }

    std::size_t offer(File kind, std::vector<Fd>& kept, std::size_t count) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            Fd slot;
            // Whether the file was kept shows only in the slot, which starts empty and stays
            // invalid when the budget refuses.
            budget.keep(kind, slot, Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
            if (!slot.valid()) continue;
            kept.push_back(std::move(slot));
            ++n;
        }
        return n;
    }

    std::size_t close(File kind, std::vector<Fd>& kept, std::size_t count) {
        std::size_t n = 0;
        // Stops early when the vector runs out, so the result is the number really closed and may
        // be below count.
        for (; n < count && !kept.empty(); ++n) {
            // The close goes through the budget before the element is dropped; popping alone would
            // leave the budget counting a file the vector no longer holds.
            budget.close(kind, kept.back());
            kept.pop_back();
        }
        return n;
    }
};

TEST(DescriptorBudget, StatFilesFirstIoFilesInTheShareLeft) {
    using Op = Refreshes::Op;
    struct Step {
        Op op;
        std::size_t count;       // files offered, carried or closed; processes for a refresh
        std::size_t want;        // of them kept, staying or closed
        std::size_t kept_after;  // descriptors the budget counts open afterwards
    };
    struct Case {
        const char* what;
        // 100 leave 36 for the process files, with an io share of 20, 9 or 4 after 0, 10 or 15
        // processes.
        std::uint64_t descriptors;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"stat files may take the whole budget, io files then get none",
         100,
         {{Op::refresh, 0, 0, 0}, {Op::stat, 40, 36, 36}, {Op::io, 5, 0, 36}}},
        {"io files get the share the stat files leave",
         100,
         {{Op::refresh, 10, 0, 0}, {Op::io, 12, 9, 9}, {Op::stat, 30, 27, 36}}},
        {"a carried io file beyond a smaller share closes and its room goes to a stat file",
         100,
         {{Op::refresh, 0, 0, 0},
          {Op::io, 20, 20, 20},
          {Op::refresh, 15, 0, 20},
          {Op::carry, 20, 4, 4},
          {Op::stat, 40, 32, 36}}},
        {"files not yet taken over hold their room until they close",
         100,
         {{Op::refresh, 0, 0, 0},
          {Op::io, 20, 20, 20},
          {Op::refresh, 0, 0, 20},
          {Op::stat, 30, 16, 36},
          {Op::leftover, 20, 20, 16},
          {Op::stat, 5, 5, 21}}},
        {"a closed file gives its room back",
         100,
         {{Op::refresh, 10, 0, 0},
          {Op::io, 9, 9, 9},
          {Op::close_io, 3, 3, 6},
          {Op::io, 5, 3, 9},
          {Op::stat, 40, 27, 36},
          {Op::close_stat, 2, 2, 34},
          {Op::stat, 3, 2, 36}}},
        {"each refresh counts its io share anew, carried files as they are taken over",
         100,
         {{Op::refresh, 0, 0, 0},
          {Op::io, 20, 20, 20},
          {Op::refresh, 0, 0, 20},
          {Op::carry, 20, 20, 20},
          {Op::io, 1, 0, 20},
          {Op::refresh, 0, 0, 20},
          {Op::carry, 10, 10, 20},
          {Op::io, 5, 5, 25}}},
        {"a limit within the reserve keeps nothing",
         64,
         {{Op::refresh, 0, 0, 0}, {Op::stat, 3, 0, 0}, {Op::io, 3, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new budget with empty vectors per case keeps one script's open files from affecting
        // the next.
        Refreshes r{DescriptorBudget(c.descriptors), {}, {}, {}};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(r.play(s.op, s.count), s.want) << "step " << i;
            EXPECT_EQ(r.budget.kept(), s.kept_after) << "step " << i;
            // Files waiting in carried are included because they are still open; without them the
            // sum would fall short right after a refresh.
            EXPECT_EQ(r.budget.kept(), r.stats.size() + r.ios.size() + r.carried.size()) << "step " << i;
        }
    }
}

}  // namespace
