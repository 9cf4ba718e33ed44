/*
 * Checks how a command line turns into a command value or a refusal, without starting the program.
 * The tables hold plain strings: parse splits one into words, puts a program path in front and
 * calls parse_command_line, whose outcome carries an optional command, a status and the text for
 * each output stream. The describe function turns commands into readable failure messages.
 * Arguments that are empty or contain spaces go to parse_command_line directly, since splitting
 * would lose them. One helper alters the option definitions before parsing, to test the reading
 * step by itself.
 */
#include "cli.h"

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tw/overloaded.h"

namespace {

using tw::cli::Cli;
using tw::cli::CliCommand;
namespace command = tw::cli::command;
using tw::cli::RunOpts;

// Used only in failure messages; the comparison itself is done by == on Cli. The visitor has one
// lambda per command and no catch-all, so a command added to the variant does not compile here
// until it gets a text.
std::string describe(const Cli& c) {
    // The {:?} format quotes and escapes the path, so an empty path or one with odd bytes can
    // still be read in a message. Without a database path the prefix is empty.
    const std::string db = c.db ? fmt::format("--db {:?} ", c.db->string()) : "";
    // A missing value prints as absent without quotes, while an empty one prints as "", so a
    // mix-up of the two shows in the message.
    const auto opt = [](const std::optional<std::string>& s) { return s ? fmt::format("{:?}", *s) : "absent"; };
    const auto run = [](const RunOpts& o) {
        return fmt::format("interval={} retention_days={} top_n={}", o.interval, o.retention_days, o.top_n);
    };
    // std::visit needs the same return type from each lambda, which is why the fixed texts are
    // wrapped in std::string instead of being returned as literals.
    return db +
           std::visit(
               tw::Overloaded{
                   [&](const command::Run& v) { return "run " + run(v.opts); },
                   [&](const command::Start& v) { return fmt::format("start {} quiet={}", run(v.opts), v.quiet); },
                   [](const command::Stop&) { return std::string("stop"); },
                   [](const command::Install& v) {
                       return fmt::format("install no_autostart={} no_start={}", v.no_autostart, v.no_start);
                   },
                   [](const command::Update& v) { return fmt::format("update check={}", v.check); },
                   [](const command::Uninstall& v) { return fmt::format("uninstall purge={}", v.purge); },
                   [](const command::Top& v) { return fmt::format("top n={} watch={}", v.n, v.watch); },
                   [](const command::Why& v) { return fmt::format("why {:?} {:?}", v.when, v.span); },
                   [&](const command::Feedback& v) {
                       return fmt::format("feedback verdict={} note={} summary={} export={}", opt(v.verdict),
                                          opt(v.note), v.summary, v.export_);
                   },
                   [](const command::Fix& v) {
                       return fmt::format("fix undo={} yes={} dry_run={} only={}", v.undo, v.yes, v.dry_run, v.only);
                   },
                   [](const command::Blame& v) { return fmt::format("blame days={}", v.days); },
                   [](const command::Status&) { return std::string("status"); },
                   [](const command::Sensors&) { return std::string("sensors"); },
                   [](const command::Selftest& v) {
                       return fmt::format("selftest only={} memory={}", v.only, v.memory);
                   },
                   [](const command::SelftestWorker& v) {
                       return fmt::format("selftest-worker {:?} secs={} mb={}", v.kind, v.secs, v.mb);
                   },
                   [](const command::Bench& v) { return fmt::format("bench secs={}", v.secs); },
               },
               c.command);
}

// Splits at white space only and knows no quoting: "top -n  20" gives three words, and an empty
// argument or one with a space inside cannot be written this way.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

tw::cli::ParseOutcome parse(const std::string& line) {
    // The program is passed as a full path, yet the usage text is expected to read "tw run", so
    // the name shown to the user must not simply echo this element.
    std::vector<std::string> args{"/usr/local/bin/tw"};
    for (auto& w : split_words(line)) args.push_back(w);
    return tw::cli::parse_command_line(args);
}

// These two build the wanted values. std::nullopt means that --db was not given, which is not the
// same as an empty path.
Cli with_db(std::string db, CliCommand c) { return Cli{std::filesystem::path(std::move(db)), std::move(c)}; }
Cli no_db(CliCommand c) { return Cli{std::nullopt, std::move(c)}; }

// One accepted line and the exact value it must give. The rows fill the commands by position, so
// reordering the members of a command changes what a row means, and two swapped bools would still
// compile.
struct Accepted {
    const char* line;
    Cli want;
};

TEST(CommandLine, ReadsEachCommandWithItsValues) {
    // Bare "run" and "start" must equal a default RunOpts. Other rows spell out 7 and 5 for the
    // retention days and top count they leave unset, so a change to those defaults must be made in
    // the rows too.
    const RunOpts defaults{};
    // Rows at a limit have partners in the refusing test: 18446744073709551615 is read here and
    // 18446744073709551616 is refused there, and the same goes for 9223372036854775807 and
    // 9223372036854775808 days. A negative day count is also read as a separate word, so its
    // leading dash must not be taken for the start of an option.
    const Accepted cases[] = {
        {"run", no_db(command::Run{defaults})},
        {"run --interval 5 --retention-days 30 --top-n 8", no_db(command::Run{RunOpts{5, 30, 8}})},
        // Leading zeros are decimal, not octal; a leading "+" is allowed.
        {"run --interval 010", no_db(command::Run{RunOpts{10, 7, 5}})},
        {"run --interval +3 --top-n=0", no_db(command::Run{RunOpts{3, 7, 0}})},
        {"run --interval 18446744073709551615 --retention-days 4294967295",
         no_db(command::Run{RunOpts{18446744073709551615ULL, 4294967295U, 5}})},
        {"start", no_db(command::Start{defaults, false})},
        {"start --quiet --interval 2", no_db(command::Start{RunOpts{2, 7, 5}, true})},
        {"stop", no_db(command::Stop{})},
        {"install", no_db(command::Install{false, false})},
        {"install --no-start --no-autostart", no_db(command::Install{true, true})},
        {"update", no_db(command::Update{false})},
        {"update --check", no_db(command::Update{true})},
        {"uninstall --purge", no_db(command::Uninstall{true})},
        {"top", no_db(command::Top{10, false})},
        {"top -n 20 --watch", no_db(command::Top{20, true})},
        {"top -n 0", no_db(command::Top{0, false})},
        {"why", no_db(command::Why{"now", "4m"})},
        {"why 15:40 --span 10m", no_db(command::Why{"15:40", "10m"})},
        {"why --span=90s 14:03:07", no_db(command::Why{"14:03:07", "90s"})},
        {"feedback", no_db(command::Feedback{})},
        {"feedback wrong -n word", no_db(command::Feedback{"wrong", "word", false, false})},
        {"feedback --note=x --summary --export", no_db(command::Feedback{std::nullopt, "x", true, true})},
        {"fix", no_db(command::Fix{})},
        {"fix --undo -y --dry-run", no_db(command::Fix{true, true, true, {}})},
        // Lists split at commas and accumulate in command-line order.
        {"fix --only priority,memory --only power",
         no_db(command::Fix{false, false, false, {"priority", "memory", "power"}})},
        {"blame", no_db(command::Blame{7})},
        {"blame --days=-3", no_db(command::Blame{-3})},
        {"blame --days -9223372036854775808", no_db(command::Blame{INT64_MIN})},
        {"blame --days=+9223372036854775807", no_db(command::Blame{INT64_MAX})},
        {"status", no_db(command::Status{})},
        {"sensors", no_db(command::Sensors{})},
        {"selftest", no_db(command::Selftest{})},
        {"selftest --memory --only cpu_hog,control", no_db(command::Selftest{{"cpu_hog", "control"}, true})},
        {"selftest-worker cpu --secs 5", no_db(command::SelftestWorker{"cpu", 5, 0})},
        {"selftest-worker mem --mb 64 --secs 3", no_db(command::SelftestWorker{"mem", 3, 64})},
        {"bench", no_db(command::Bench{15})},
        {"bench --secs 0", no_db(command::Bench{0})},
        // --db before or after the subcommand.
        {"--db D why", with_db("D", command::Why{})},
        {"why --db D", with_db("D", command::Why{})},
        {"why 15:40 --db=rel/x.db --span 1m", with_db("rel/x.db", command::Why{"15:40", "1m"})},
        // An empty value attached with "=" is the value, not a cue to take the next word.
        {"why --span= 15:40", no_db(command::Why{"15:40", ""})},
        {"feedback --note= right", no_db(command::Feedback{"right", "", false, false})},
        // ...but a word that is the value of the option before it stays as it is.
        {"feedback -n --span= right", no_db(command::Feedback{"right", "--span=", false, false})},
        {"why --span 5s -- --db=", no_db(command::Why{"--db=", "5s"})},
    };
    for (const auto& c : cases) {
        const auto got = parse(c.line);
        // ASSERT and not EXPECT, because the next line dereferences the command. The first refused
        // row therefore ends the whole test.
        ASSERT_TRUE(got.cli.has_value()) << c.line << "\n" << got.err;
        EXPECT_EQ(*got.cli, c.want) << c.line << "\n got: " << describe(*got.cli) << "\nwant: " << describe(c.want);
        // An accepted line leaves both texts empty; a warning added to a successful parse would
        // fail here.
        EXPECT_EQ(got.out, "") << c.line;
        EXPECT_EQ(got.err, "") << c.line;
    }
}

TEST(CommandLine, RefusesUsageErrorsWithStatusTwo) {
    // Some rows differ from accepted ones only in form. --quiet works but --quiet=false does not,
    // and --db may stand before or after the subcommand but not in both places, so its uses have
    // to be counted together.
    const char* cases[] = {
        "--db D",              // no subcommand
        "nope",                // unknown subcommand
        "run --interval 1.5",  // not a whole number
        "run --interval -1",   // negative for an unsigned value
        "run --interval=-1",
        "run --interval 18446744073709551616",  // one past the range
        "run --interval 0x10",
        "run --interval",                   // missing value
        "run --retention-days 4294967296",  // past 32 bits
        "top -n ten",
        "blame --days=9223372036854775808",
        "blame --days=+-3",
        "blame --days=--3",
        "start --quiet --quiet",          // a flag at most once
        "start --quiet=false",            // flags take no value
        "run --interval 1 --interval 2",  // an option at most once
        "--db a why --db b",
        "--interval 1 run",          // the option belongs to its subcommand
        "run --quiet",               // another subcommand's flag
        "why 15:40 extra",           // one positional only
        "selftest-worker cpu",       // --secs is required
        "selftest-worker --secs 5",  // KIND is required
        "feedback right -n",
        "fix --only",
        "run -V",  // version is a top-level flag
        "help nope",
    };
    for (const char* line : cases) {
        const auto got = parse(line);
        // The streamed message is evaluated only when the expectation fails, that is when a
        // command is present, so the dereference never meets an empty optional.
        EXPECT_FALSE(got.cli.has_value()) << line << " parsed as " << describe(*got.cli);
        // A refusal has three parts: status 2, nothing on standard output and some message on
        // standard error. The wording is checked in a separate test.
        EXPECT_EQ(got.status, 2) << line;
        EXPECT_EQ(got.out, "") << line;
        EXPECT_NE(got.err, "") << line;
    }
}

TEST(CommandLine, NumbersRefuseSurroundingSpace) {
    // These values are passed as ready-made arguments, since split_words would strip the blanks
    // and drop the empty one. The empty string does reach the option as its value and must still
    // be refused, not read as 0.
    for (const char* v : {" 5", "5 ", "", "\xef\xbc\x95"}) {  // the last is a full-width five
        const auto got = tw::cli::parse_command_line({"tw", "run", "--interval", v});
        EXPECT_FALSE(got.cli) << '"' << v << '"';
        EXPECT_EQ(got.status, 2) << '"' << v << '"';
    }
}

TEST(CommandLine, ErrorMessagesNameTheProblem) {
    struct Case {
        const char* line;
        const char* part;
    };
    // A line may appear more than once to check separate pieces of the same message. The range in
    // a message follows the width of the option: --retention-days stops at 4294967295, while -n
    // goes up to the 64-bit limit.
    const Case cases[] = {
        {"top -n ten", "'ten' is not a whole number from 0 to 18446744073709551615"},
        {"run --retention-days 4294967296", "from 0 to 4294967295"},
        {"start --quiet --quiet", "--quiet"},
        {"--db D", "A subcommand is required"},
        {"--db D", "selftest"},  // the missing subcommand lists the subcommands
        {"run --interval 1.5", "Usage: tw run [OPTIONS]"},
        // A mistyped subcommand is named, before or after the global option, and the list follows.
        {"stauts", "error: the subcommand 'stauts' wasn't recognized\n"},
        {"--db D stauts", "error: the subcommand 'stauts' wasn't recognized\n"},
        {"stauts --db D", "error: the subcommand 'stauts' wasn't recognized\n"},
        {"stauts", "selftest"},
    };
    for (const auto& c : cases) {
        const auto got = parse(c.line);
        // Only a piece of the message is compared, so the surrounding text may change freely. Rows
        // that end in a line break also require that nothing follows the sentence on its line.
        EXPECT_NE(got.err.find(c.part), std::string::npos) << c.line << "\n" << got.err;
        EXPECT_EQ(got.status, 2) << c.line;
    }
}

TEST(CommandLine, NoArgumentsPrintsTheHelpOnStandardError) {
    // A bare program name is a usage error that happens to print the help: status 2 and standard
    // error, whereas --help gives status 0 and standard output.
    const auto got = tw::cli::parse_command_line({"tw"});
    EXPECT_FALSE(got.cli);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find("A flight recorder for your computer's performance"), std::string::npos);
    EXPECT_NE(got.err.find("Record one sample per interval until Ctrl+C"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
    struct Case {
        const char* line;
        const char* part;
    };
    // "--db D --version" succeeds although "--db D" alone is refused for lack of a subcommand, so
    // a request for the version must win over that check. The version number is written out here
    // and has to change together with the program's.
    const Case cases[] = {
        {"--version", "tw 0.5.1\n"},
        {"-V", "tw 0.5.1\n"},
        {"--db D --version", "tw 0.5.1\n"},
        {"--help", "Usage: tw [OPTIONS] SUBCOMMAND"},
        {"-h", "Show what has been recorded"},
        {"help", "Measure tarnwick's own cost on this machine"},
        {"why --help", "now, HH:MM, HH:MM:SS or \"10m ago\""},
        {"help why", "Total window analysed, centred on WHEN (30s, 90s, 10m...)"},
        {"run -h", "--interval INTERVAL"},
        {"fix --help", "Limit to these kinds: priority, memory, power, startup (startup is only offered when named)"},
        {"selftest-worker --help", "--secs SECS"},
    };
    for (const auto& c : cases) {
        const auto got = parse(c.line);
        // Help and version give no command even though the status is 0, so a caller must look at
        // the status and not take an empty command for a failure.
        EXPECT_FALSE(got.cli) << c.line;
        EXPECT_EQ(got.status, 0) << c.line;
        EXPECT_EQ(got.err, "") << c.line;
        EXPECT_NE(got.out.find(c.part), std::string::npos) << c.line << "\n" << got.out;
    }
    // The table only searches for a piece; this compares the whole output, so nothing may be
    // printed around the version line.
    EXPECT_EQ(parse("--version").out, "tw 0.5.1\n");
}

// The names in the "Subcommands:" section of the top-level help, in order.
std::vector<std::string> listed_subcommands(const std::string& help) {
    // Walks the help line by line: the heading opens the section, the first empty line closes it,
    // and each line between gives its first word. A line such as "  stop  Some text" gives "stop".
    // A description wrapped onto a second line would add a false name.
    std::vector<std::string> names;
    std::istringstream in(help);
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Subcommands:")) {
            in_section = true;
        } else if (in_section && line.empty()) {
            in_section = false;
        } else if (in_section) {
            // The call to at(0) throws on a line of blanks only, which is not empty and so does
            // not close the section.
            names.push_back(split_words(line).at(0));
        }
    }
    return names;
}

TEST(CommandLine, HelpListsTheSubcommandsInOrderWithoutTheWorker) {
    const auto got = parse("--help");
    // The order counts, because the vectors are compared element by element. The worker is a real
    // subcommand that other tests parse, but it must stay out of this list.
    const std::vector<std::string> want{"run",     "start",    "stop",     "install", "update", "uninstall",
                                        "top",     "why",      "feedback", "fix",     "blame",  "status",
                                        "sensors", "selftest", "bench",    "help"};
    EXPECT_EQ(listed_subcommands(got.out), want) << got.out;
    // Searches the entire help text, so the worker may not be mentioned outside the section
    // either.
    EXPECT_EQ(got.out.find("selftest-worker"), std::string::npos);
    EXPECT_NE(got.out.find("--db DB"), std::string::npos);
    EXPECT_NE(got.out.find("Use a different database file"), std::string::npos);
}

// Parses with the real definitions changed, to reach the checks that guard the reading
// against a tree it did not make.
std::expected<Cli, std::string> parse_changed(const std::vector<std::string>& args,
                                              const std::function<void(CLI::App&)>& change) {
    // Starts from the program's own definitions, and the change has to come before parsing to have
    // an effect.
    auto app = Cli::definitions();
    change(*app);
    // The array borrows the character pointers of args, which outlives the call to parse below.
    std::vector<const char*> argv{"tw"};
    for (const auto& a : args) argv.push_back(a.c_str());
    // CLI11 reports a refused line by throwing, and nothing here catches it, so the change must
    // make the arguments acceptable to the parser. Only then does from_parsed get to judge the
    // result.
    app->parse(static_cast<int>(argv.size()), argv.data());
    return Cli::from_parsed(*app);
}

TEST(CommandLine, ReadingReportsDefinitionsItDoesNotKnow) {
    // The parser accepts the added subcommand, but from_parsed has no command to match it and must
    // return an error instead of a value.
    const auto unknown = parse_changed({"extra"}, [](CLI::App& app) { app.add_subcommand("extra", "x"); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "the subcommand 'extra' wasn't recognized");

    // Lifts the parser's own demand for a subcommand, so that the empty line gets through to the
    // check in from_parsed.
    const auto none = parse_changed({}, [](CLI::App& app) { app.require_subcommand(0); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "a subcommand is required but one was not provided");
}

TEST(CommandLine, DbPathIsKeptByteForByte) {
    // Any detour through a Unicode conversion would replace or reject these two bytes, and the
    // path would then name a different file. The space is why the arguments are given as a list.
    const std::string odd = "dir with space/\xff\xfe.db";  // not valid UTF-8
    const auto got = tw::cli::parse_command_line({"tw", "--db", odd, "status"});
    ASSERT_TRUE(got.cli);
    EXPECT_EQ(got.cli->db->string(), odd);
}

}  // namespace
