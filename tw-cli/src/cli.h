#pragma once
// The command line of `tw`: its definitions, the parsed record, and parsing into it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace tw::cli {

// The recorder options shared by `run` and `start`.
struct RunOpts {
    std::uint64_t interval = 1;        // seconds between samples
    std::uint32_t retention_days = 7;  // days of history kept
    std::size_t top_n = 5;             // programs kept per sample in each category

    friend bool operator==(const RunOpts&, const RunOpts&) = default;
};

// One record per subcommand. Each defines its subcommand in `define`, with the options bound
// straight to its own fields.
namespace command {
struct Run {
    RunOpts opts;
    static void define(CLI::App& app);
    friend bool operator==(const Run&, const Run&) = default;
};
struct Start {
    RunOpts opts;
    bool quiet = false;
    static void define(CLI::App& app);
    friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
    static void define(CLI::App& app);
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct Install {
    bool no_autostart = false;
    bool no_start = false;
    static void define(CLI::App& app);
    friend bool operator==(const Install&, const Install&) = default;
};
struct Update {
    bool check = false;
    static void define(CLI::App& app);
    friend bool operator==(const Update&, const Update&) = default;
};
struct Uninstall {
    bool purge = false;
    static void define(CLI::App& app);
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct Top {
    std::size_t n = 10;
    bool watch = false;
    static void define(CLI::App& app);
    friend bool operator==(const Top&, const Top&) = default;
};
struct Why {
    std::string when = "now";
    std::string span = "4m";
    static void define(CLI::App& app);
    friend bool operator==(const Why&, const Why&) = default;
};
struct Feedback {
    std::optional<std::string> verdict;
    std::optional<std::string> note;
    bool summary = false;
    bool export_ = false;  // `--export`
    static void define(CLI::App& app);
    friend bool operator==(const Feedback&, const Feedback&) = default;
};
struct Fix {
    bool undo = false;
    bool yes = false;
    bool dry_run = false;
    std::vector<std::string> only;
    static void define(CLI::App& app);
    friend bool operator==(const Fix&, const Fix&) = default;
};
struct Blame {
    std::int64_t days = 7;
    static void define(CLI::App& app);
    friend bool operator==(const Blame&, const Blame&) = default;
};
struct Status {
    static void define(CLI::App& app);
    friend bool operator==(const Status&, const Status&) = default;
};
struct Sensors {
    static void define(CLI::App& app);
    friend bool operator==(const Sensors&, const Sensors&) = default;
};
struct Selftest {
    std::vector<std::string> only;
    bool memory = false;
    static void define(CLI::App& app);
    friend bool operator==(const Selftest&, const Selftest&) = default;
};
struct SelftestWorker {
    std::string kind;
    std::uint64_t secs = 0;
    std::uint64_t mb = 0;
    static void define(CLI::App& app);
    friend bool operator==(const SelftestWorker&, const SelftestWorker&) = default;
};
struct Bench {
    std::uint64_t secs = 15;
    static void define(CLI::App& app);
    friend bool operator==(const Bench&, const Bench&) = default;
};
}  // namespace command

// One alternative per subcommand, in the order of the help listing (the subcommands are defined
// in this order).
struct CliCommand
    : std::variant<command::Run, command::Start, command::Stop, command::Install, command::Update, command::Uninstall,
                   command::Top, command::Why, command::Feedback, command::Fix, command::Blame, command::Status,
                   command::Sensors, command::Selftest, command::SelftestWorker, command::Bench> {
    using variant::variant;
};

struct Cli {
    std::optional<std::filesystem::path> db;  // `--db`, exactly as given
    CliCommand command;

    friend bool operator==(const Cli&, const Cli&) = default;

    // The command tree handed to the parser. Each subcommand holds the record of its command,
    // which the parse fills in.
    static std::unique_ptr<CLI::App> definitions();

    // The record of a parsed tree: `--db` and the subcommand the parser took. The error is a
    // usage message; it appears only for a tree that definitions() did not make.
    static std::expected<Cli, std::string> from_parsed(const CLI::App& app);
};

// What parsing a whole command line gave: a command to run, or an exit status together with
// what the parser has to say (help, version, usage errors).
struct ParseOutcome {
    std::optional<Cli> cli;
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// args[0] is the program's path; its file name appears in usage lines.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace tw::cli
