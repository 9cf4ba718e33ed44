#pragma once
// A program that serves a test in the background (a private X server, a private message bus):
// its standard output goes to a file that the test reads while it runs, and it is asked to end
// with SIGTERM, so it can clean up after itself, before it is reaped.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child.h"

namespace tw::test {

// Running and not yet ended (a zombie has ended).
inline bool process_alive(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& out_file, const std::filesystem::path& program,
                  const std::vector<std::string>& args, EnvChanges env = {})
        : out_(out_file) {
        std::vector<std::string> sh_args{"-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", out_.string(),
                                         program.string()};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        RunOptions options;
        options.env = std::move(env);
        options.timeout = std::chrono::hours(1);  // it is asked to end long before
        auto c = Child::spawn("/bin/sh", sh_args, options);
        if (c) child_.emplace(std::move(*c));
        else error_ = c.error();
    }

    ~ServerProcess() {
        if (!child_) return;
        child_->signal(SIGTERM);
        for (int i = 0; i < 500 && process_alive(child_->pid()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The first line it wrote, once it has written one; absent when it ended first or took longer
    // than 20 s.
    std::optional<std::string> first_line() const {
        for (int i = 0; i < 2000 && child_; ++i) {
            std::ifstream in(out_);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (const auto nl = all.find('\n'); nl != std::string::npos) return all.substr(0, nl);
            if (!process_alive(child_->pid())) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    const std::string& error() const { return error_; }

private:
    std::filesystem::path out_;
    std::optional<Child> child_;
    std::string error_;
};

}  // namespace tw::test
