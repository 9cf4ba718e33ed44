#pragma once
// `tw fix`: safe, reversible changes with their measured effect.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli.h"
#include "fix_apply.h"
#include "fix_measure.h"

namespace tw::fix {

// The live machine as the command meets it; tests give their own watch, pause and clock.
struct Machine {
    Levers levers;
    std::function<Measure()> measure;
    std::function<void(std::chrono::seconds)> pause;
    std::function<std::int64_t()> now;  // unix seconds, UTC

    static Machine real();
};

// Whether an answer accepts: "y" or "yes" in any letter case, white space around it ignored.
bool accepts(std::string_view answer);

// Prints "\nApply: {}? [y/N] ", flushes, and reads one line. End of input or a read error is no.
bool ask(std::string_view proposal, std::istream& in, std::ostream& out);

// The whole command, answering from `in` and writing to `out`.
std::expected<void, std::string> run(const std::filesystem::path& db_path, const cli::command::Fix& c, Machine& machine,
                                     std::istream& in, std::ostream& out);

// The command on this machine, with standard input and output.
// The database path only places fixes.json beside the database file.
std::expected<void, std::string> cmd_fix(const std::filesystem::path& db_path, const cli::command::Fix& c);

}  // namespace tw::fix
