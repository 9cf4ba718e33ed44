/*
 * Checks for a running recorder and starts or stops it through the command-line program, reducing
 * the outcome to one line of text. The call blocks its thread until the child ends or the limit
 * passes.
 */
#include "recorder_control.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tw/process.h"
#include "tw/recorder_check.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::gui {

bool recorder_running(const std::filesystem::path& db_path) { return recorder::recorder_pid(db_path).has_value(); }

namespace {

std::string trimmed_text(std::string_view bytes) { return std::string(unicode::trim(unicode::valid_utf8(bytes))); }

// The reason a failed run gives: its standard error, else its standard output.
std::string failure_text(const process::RunResult& r) {
    // Trimmed before the test, so standard error holding nothing but white space falls back to
    // standard output.
    std::string err = trimmed_text(r.err);
    return err.empty() ? trimmed_text(r.out) : err;
}

}  // namespace

std::string run_recorder_command(const std::filesystem::path& cli, const std::filesystem::path& db_path,
                                 std::string_view command, std::chrono::milliseconds limit) {
    const bool start = command == "start";
    std::vector<std::string> args{"--db", db_path.string()};
    if (start) {
        args.emplace_back("start");
        args.emplace_back("--quiet");
    } else {
        args.emplace_back("stop");
    }
    auto r = process::run(cli, args, {.time_limit = limit, .own_process_group = true});

    std::string why;
    // The order matters: r must hold a result before its fields are read, and a timeout gets its
    // own wording before the child's output is considered.
    if (!r) {
        why = fmt::format("couldn't run {}: {}", cli.string(), os_error_text(r.error()));
    } else if (r->timed_out) {
        // The cast drops fractions: 30000 ms reads as 30 s, 1500 ms as 1 s.
        why = fmt::format("couldn't run {}: timed out after {} s", cli.string(),
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } else if (r->succeeded()) {
        return start ? "Recording started" : "Recording stopped";
    } else {
        why = failure_text(*r);
    }
    return fmt::format("Couldn't {} the recorder: {}", command, why);
}

}  // namespace tw::gui
