/*
 * Takes one invocation of the program from its arguments to an exit status. Leftover copies are
 * removed first, then the arguments are parsed and the command record is visited to call its
 * handler with the database path. Parsing that yields no command ends the run with the parser's
 * own text and status. A handler reports failure as a string, which becomes one line on standard
 * error.
 */
#include "entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bench.h"
#include "blame_cmd.h"
#include "feedback.h"
#include "fix.h"
#include "install.h"
#include "output.h"
#include "recorder.h"
#include "selftest.h"
#include "sensors_cmd.h"
#include "status.h"
#include "top.h"
#include "tw/paths.h"
#include "tw/recorder_check.h"
#include "update.h"
#include "why.h"

namespace tw::cli {
namespace {

// Merges several lambdas into one callable, from which std::visit picks by the alternative's type.
// A subcommand added to CliCommand without a lambda in dispatch fails to compile.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

// An inode number is unique only within its device, so both are compared. The match holds even
// when the file was renamed while running.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a process that we can look at runs this very file. Systems that lock running programs
// refuse to delete them; here unlink would succeed, and would take away the copy an update in
// progress runs from (the recorder it restarts starts this clean-up too).
bool runs_somewhere(const struct stat& file) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Process directories in /proc are named by pid: 1234 is examined, while self and meminfo
        // are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat exe {};
        // stat follows the exe link to the program's file. It fails for a process we may not
        // inspect, and the scan moves on.
        if (::stat((it->path() / "exe").c_str(), &exe) == 0 && same_file(exe, file)) return true;
    }
    return false;
}

}  // namespace

void remove_update_leftovers() {
    const auto exe = own_executable();
    if (!exe) return;
    for (const std::string_view name : {program_names.cli_kept, program_names.gui_kept}) {
        const std::filesystem::path p = exe->parent_path() / name;
        struct stat st {};
        // lstat describes the entry itself. A symbolic link is therefore not a regular file, skips
        // the process scan and is unlinked without touching its target.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && runs_somewhere(st)) continue;
        ::unlink(p.c_str());
    }
}

std::expected<void, std::string> dispatch(const CliCommand& command, const std::filesystem::path& db) {
    return std::visit(
        overloaded{
            [&](const CliCommand::Run& c) { return cmd_run(db, c.opts); },
            [&](const CliCommand::Start& c) { return cmd_start(db, c.opts, c.quiet); },
            [&](const CliCommand::Stop&) { return cmd_stop(db); },
            [&](const CliCommand::Install& c) { return cmd_install(db, c.no_autostart, c.no_start); },
            [&](const CliCommand::Update& c) { return update::cmd_update(db, c.check); },
            [&](const CliCommand::Uninstall& c) { return cmd_uninstall(db, c.purge); },
            [&](const CliCommand::Top& c) { return cmd_top(c.n, c.watch); },
            [&](const CliCommand::Why& c) { return cmd_why(db, c.when, c.span); },
            [&](const CliCommand::Feedback& c) { return cmd_feedback(db, c.verdict, c.note, c.summary, c.export_); },
            [&](const CliCommand::Fix& c) { return fix::cmd_fix(db, c.undo, c.yes, c.dry_run, c.only); },
            [&](const CliCommand::Blame& c) { return cmd_blame(db, c.days); },
            [&](const CliCommand::Status&) { return cmd_status(db); },
            [&](const CliCommand::Sensors&) { return cmd_sensors(); },
            [&](const CliCommand::Selftest& c) {
                // Only whether a recorder pid was found for this database is passed on, not the
                // pid.
                return selftest::cmd_selftest(c.only, c.memory, recorder::recorder_pid(db).has_value());
            },
            [&](const CliCommand::SelftestWorker& c) { return selftest::cmd_selftest_worker(c.kind, c.secs, c.mb); },
            [&](const CliCommand::Bench& c) { return cmd_bench(c.secs); },
        },
        command);
}

int main_entry(int argc, char** argv) {
    // Runs before parsing, so even a call for help or one with a usage error cleans up.
    remove_update_leftovers();

    const std::vector<std::string> args(argv, argv + argc);
    const ParseOutcome parsed = parse_command_line(args);
    if (!parsed.cli) {
        print_out(parsed.out);
        print_err(parsed.err);
        return parsed.status;
    }

    // Resolved for every command, also those that do not use it; nothing is created here.
    const std::filesystem::path db_path = parsed.cli->db.value_or(default_db_path());
    // By now the path is settled, from `--db` or the default, so handlers never choose one
    // themselves.
    const auto outcome = dispatch(parsed.cli->command, db_path);
    if (!outcome) {
        print_err(fmt::format("tw: {}\n", outcome.error()));
        return 1;
    }
    return 0;
}

}  // namespace tw::cli
