/*
 * Runs one `tw` invocation from argv to exit status. main_entry clears update leftovers, then
 * run_command parses the arguments, settles the database path and passes the parsed record to
 * dispatch, which picks the handler by the record's type. Handlers report failure as text, and
 * run_command turns that into a "tw: ..." line and status 1. Output errors are looked at once,
 * after the command has finished, so they can still change a status of 0.
 */
#include "entry.h"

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
#include "selftest_worker.h"
#include "sensors_cmd.h"
#include "status.h"
#include "top.h"
#include "tw/overloaded.h"
#include "tw/paths.h"
#include "tw/text.h"
#include "update.h"
#include "update_leftovers.h"
#include "why.h"

namespace tw::cli {

// There is no catch-all lambda, so a new alternative in CliCommand does not compile until it gets
// a line here. The handlers that take no `db` ignore `--db`.
std::expected<void, std::string> dispatch(const CliCommand& command, const std::filesystem::path& db) {
    return std::visit(Overloaded{
                          [&](const command::Run& c) { return cmd_run(db, c); },
                          [&](const command::Start& c) { return cmd_start(db, c); },
                          [&](const command::Stop& c) { return cmd_stop(db, c); },
                          [&](const command::Install& c) { return cmd_install(db, c); },
                          [&](const command::Update& c) { return update::cmd_update(db, c); },
                          [&](const command::Uninstall& c) { return cmd_uninstall(db, c); },
                          [&](const command::Top& c) { return cmd_top(c); },
                          [&](const command::Why& c) { return cmd_why(db, c); },
                          [&](const command::Feedback& c) { return cmd_feedback(db, c); },
                          [&](const command::Fix& c) { return fix::cmd_fix(db, c); },
                          [&](const command::Blame& c) { return cmd_blame(db, c); },
                          [&](const command::Status& c) { return cmd_status(db, c); },
                          [&](const command::Sensors& c) { return cmd_sensors(c); },
                          [&](const command::Selftest& c) { return selftest::cmd_selftest(db, c); },
                          [&](const command::SelftestWorker& c) { return selftest::cmd_selftest_worker(c); },
                          [&](const command::Bench& c) { return cmd_bench(c); },
                      },
                      command);
}

namespace {

// The command's outcome, parsing included: 0, 1 after an error (printed), or the parser's status.
int run_command(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const ParseOutcome parsed = parse_command_line(args);
    // Without a command there is nothing to dispatch: help, version and usage errors end here with
    // the status the parser chose, each text going to its own stream.
    if (!parsed.cli) {
        print_out(parsed.out);
        print_err(parsed.err);
        return parsed.status;
    }

    // Resolved for every command, also those that do not use it; nothing is created here.
    const std::filesystem::path db_path = parsed.cli->db.value_or(default_db_path());
    const auto outcome = dispatch(parsed.cli->command, db_path);
    if (!outcome) {
        print_err(fmt::format("tw: {}\n", outcome.error()));
        return 1;
    }
    return 0;
}

}  // namespace

int main_entry(int argc, char** argv) {
    // Runs before parsing, so it also happens for help and for a mistyped command line.
    update::remove_leftovers();

    // The status has to be known before the output check below. Help whose text could not be
    // written goes from 0 to 1, while a usage error keeps its 2.
    const int status = run_command(argc, argv);
    // Whatever the command: output that did not arrive is a failure. One that failed on its own
    // has said why already.
    if (const auto err = output_error(); err && status == 0) {
        print_err(fmt::format("tw: can't write the output: {}\n", errno_text(*err)));
        return 1;
    }
    return status;
}

}  // namespace tw::cli
