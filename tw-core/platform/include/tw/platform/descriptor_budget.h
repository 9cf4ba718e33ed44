#pragma once
// How many of the process table's files stay open from one refresh to the next. Each process's
// stat and io file is kept open while descriptors last, so that a refresh reads it with one pread
// instead of openat, read and close. The stat files, which every sample needs, come first; the io
// files get the share that is left (kept_file_budget and kept_io_budget in system_info.h).

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

#include "tw/fd.h"

namespace tw::platform {

// The soft RLIMIT_NOFILE limit to ask for. It is often 1024 only for the sake of select(), which
// this program does not use, so it is raised as far as the hard limit allows and no further than
// 65536; a soft limit already there, or unlimited, stays as it is.
rlim_t wanted_soft_limit(const struct rlimit& now);

// How many descriptors a soft limit allows: the limit itself, 65536 when it is unlimited.
std::uint64_t usable_descriptors(rlim_t soft);

// Raises this process's soft limit to wanted_soft_limit; the descriptors it allows afterwards
// (0 when the limit cannot be read).
std::uint64_t raise_descriptor_limit();

class DescriptorBudget {
public:
    enum class File { stat, io };

    DescriptorBudget() = default;  // keeps nothing
    // For a process that may have `descriptors` open; the process files get kept_file_budget.
    explicit DescriptorBudget(std::uint64_t descriptors);

    // A refresh begins; the previous one found `processes` processes, which sets the io share.
    void start_refresh(std::size_t processes);

    // Keeps a newly opened file in the empty `slot` while the budget has room for one of its kind: a
    // stat file needs room in the budget, an io file in the io share too. Otherwise `fresh` is closed.
    void keep(File kind, Fd& slot, Fd fresh);
    // An io file kept since the previous refresh, for a process that this refresh reads again: it
    // stays while the io share has room, else it is closed and its room goes to a stat file.
    void carry_io(Fd& slot);
    // Closes a file that this refresh keeps (of kind io: one that keep or carry_io let stay).
    void close(File kind, Fd& slot);
    // Closes a file of the previous refresh that no process of this one took over (it exited, or
    // its pid now names another process), or of a row that the refresh gives up.
    void close_leftover(Fd& slot);

    std::size_t kept() const { return kept_; }  // descriptors open now

private:
    std::size_t total_ = 0;
    std::size_t io_share_ = 0;
    std::size_t kept_ = 0;
    std::size_t io_kept_ = 0;  // io files kept so far in this refresh
};

}  // namespace tw::platform
