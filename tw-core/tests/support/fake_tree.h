#pragma once
// A folder in the temporary directory holding a small fake /proc and /sys tree.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace tw::test {

class FakeTree {
public:
    FakeTree() : dir_("tw-tree"), root_(dir_.path().string()) {}

    const std::string& root() const { return root_; }

    // Writes in place (same inode), as the kernel's files change under a kept descriptor.
    void write(std::string_view rel, std::string_view content) const {
        const auto p = path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << content;
        if (!f) ADD_FAILURE() << "cannot write " << p;
    }
    void mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }
    void remove(std::string_view rel) const {
        std::error_code ec;
        std::filesystem::remove_all(path(rel), ec);
    }
    std::filesystem::path path(std::string_view rel) const {
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        return std::filesystem::path(root_) / rel;
    }

private:
    TempDir dir_;
    std::string root_;
};

// A monotonic clock the test moves by hand.
struct ManualClock {
    std::chrono::nanoseconds t{std::chrono::seconds(1000)};
    auto fn() {
        return [this] { return t; };
    }
};

// A /proc/<pid>/stat line with the fields the sampler reads; the rest are plausible. `reaped_faults`
// stands for the page faults of the children it reaped (cminflt).
inline std::string pid_stat(int pid, std::string_view comm, unsigned long utime, unsigned long stime,
                            unsigned long start, unsigned long rss_pages, int ppid = 1, std::size_t threads = 1,
                            unsigned long reaped_faults = 0) {
    std::string s = std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid) + " " +
                    std::to_string(pid) + " " + std::to_string(pid) + " 0 -1 4194560 100 " +
                    std::to_string(reaped_faults) + " 0 0 ";
    s += std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 " + std::to_string(threads) + " 0 " +
         std::to_string(start) + " " + "123456789 " + std::to_string(rss_pages) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
    return s;
}

inline std::string pid_io(unsigned long read_bytes, unsigned long write_bytes) {
    return "rchar: 999999\nwchar: 888888\nsyscr: 10\nsyscw: 10\nread_bytes: " + std::to_string(read_bytes) +
           "\nwrite_bytes: " + std::to_string(write_bytes) + "\ncancelled_write_bytes: 4096\n";
}

}  // namespace tw::test
