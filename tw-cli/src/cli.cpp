#include "cli.h"

#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tw/text.h"
#include "tw/version.h"

namespace tw::cli {
namespace {

constexpr std::string_view program = "tw";
constexpr std::string_view about = "A flight recorder for your computer's performance";

// Decimal digits with an optional "+" (and "-" when signed). Leading zeros are plain decimal,
// so "010" is ten; anything else, white space included, is refused.
template <typename T>
std::optional<T> decimal(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-'))) {
        digits.remove_prefix(1);
    }
    if (!all_digits(digits)) return std::nullopt;
    // from_chars takes a "-" but no "+".
    if (s.front() == '+') s.remove_prefix(1);
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

template <typename T>
CLI::Validator decimal_check() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            if (decimal<T>(s)) return {};
            return fmt::format("'{}' is not a whole number from {} to {}", s, std::numeric_limits<T>::min(),
                               std::numeric_limits<T>::max());
        },
        "");
}

// The whole command line: what the parser found for `--db`, beside the subcommands.
class CommandLine final : public CLI::App {
public:
    CommandLine() : CLI::App(std::string(about), std::string(program)) {}
    std::optional<std::filesystem::path> db;
};

// A subcommand that holds the record of its command.
class Subcommand : public CLI::App {
public:
    virtual CliCommand command() const = 0;

protected:
    // The subcommand takes over the parent's settings (fallthrough, failure message), as one made
    // by add_subcommand(name, about) does.
    Subcommand(std::string_view name, std::string_view about, CLI::App& parent)
        : CLI::App(std::string(about), std::string(name), &parent) {}
};

template <typename C>
class Bound final : public Subcommand {
public:
    Bound(std::string_view name, std::string_view about, CLI::App& parent) : Subcommand(name, about, parent) {}
    CliCommand command() const override { return fields; }

    C fields;
};

// Adds the subcommand for C; its options are then bound to the returned record's fields. An
// empty `about` hides the subcommand from the help listing.
template <typename C>
Bound<C>& add(CLI::App& app, std::string_view name, std::string_view about) {
    auto sub = std::make_shared<Bound<C>>(name, about, app);
    if (about.empty()) sub->group("");
    app.add_subcommand(sub);
    return *sub;
}

// ---- options bound to fields ----
// Every value arrives as the very text given; an option other than a list is accepted once at most.

CLI::Option* value_option(CLI::App& sub, std::string_view names, std::string_view value_name, std::string_view help,
                          std::function<void(const CLI::results_t&)> take) {
    return sub
        .add_option(
            std::string(names),
            [take = std::move(take)](const CLI::results_t& given) {
                take(given);
                return true;
            },
            std::string(help))
        ->type_name(std::string(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Shown with its default.
CLI::Option* text(CLI::App& sub, std::string_view names, std::string& field, std::string_view value_name,
                  std::string_view help) {
    return value_option(sub, names, value_name, help, [&field](const CLI::results_t& v) { field = v.front(); })
        ->default_str(field);
}

// Absent unless given; an empty value is kept as given.
CLI::Option* optional_text(CLI::App& sub, std::string_view names, std::optional<std::string>& field,
                           std::string_view value_name, std::string_view help) {
    return value_option(sub, names, value_name, help, [&field](const CLI::results_t& v) { field = v.front(); });
}

// Numbers are taken as text and checked against the strict decimal pattern before they are
// read: CLI11 alone reads "010" as eight and "-1" as 2^64-1. Shown with the default.
template <typename T>
CLI::Option* number(CLI::App& sub, std::string_view names, T& field, std::string_view value_name,
                    std::string_view help) {
    return value_option(sub, names, value_name, help,
                        [&field](const CLI::results_t& v) { field = decimal<T>(v.front()).value_or(field); })
        ->check(decimal_check<T>())
        ->default_str(fmt::format("{}", field));
}

// Split at commas; given several times, the lists add up in command-line order.
CLI::Option* list(CLI::App& sub, std::string_view names, std::vector<std::string>& field, std::string_view value_name,
                  std::string_view help) {
    return value_option(sub, names, value_name, help,
                        [&field](const CLI::results_t& v) { field.insert(field.end(), v.begin(), v.end()); })
        ->delimiter(',')
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* flag(CLI::App& sub, std::string_view names, bool& field, std::string_view help) {
    auto set = [&field] { field = true; };
    return sub
        .add_flag_callback(std::string(names), set, std::string(help))
        // A flag takes no value: "--quiet=false" must not silently mean true.
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A required value has no default to show.
void required(CLI::Option* o) { o->default_str("")->required(); }

void recorder_options(CLI::App& sub, RunOpts& o) {
    number(sub, "--interval", o.interval, "INTERVAL", "Seconds between samples");
    number(sub, "--retention-days", o.retention_days, "RETENTION_DAYS", "Days of history to keep");
    number(sub, "--top-n", o.top_n, "TOP_N", "Programs kept per sample, per category (CPU, disk, memory)");
}

// The deepest subcommand the parser reached, for the usage line.
std::string usage_line(const CLI::App& app) {
    const CLI::App* at = &app;
    std::string name = app.get_name();
    for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) {
        at = subs.front();
        name += " " + at->get_name();
    }
    return CLI::Formatter().make_usage(at, name);
}

std::string usage_error_text(const CLI::App& app, std::string_view message) {
    std::string text = fmt::format("error: {}\n\n{}", message, usage_line(app));
    if (app.get_subcommands().empty()) {
        text += CLI::Formatter().make_subcommands(&app, CLI::AppFormatMode::Normal);
    }
    text += "\nFor more information, try '--help'.\n";
    return text;
}

template <typename... C>
void define_each(CLI::App& app, std::type_identity<std::variant<C...>>) {
    (C::define(app), ...);
}

}  // namespace

namespace command {

void Run::define(CLI::App& app) {
    auto& run = add<Run>(app, "run", "Record one sample per interval until Ctrl+C");
    recorder_options(run, run.fields.opts);
}

void Start::define(CLI::App& app) {
    auto& start = add<Start>(app, "start", "Record in the background (no terminal needed)");
    recorder_options(start, start.fields.opts);
    flag(start, "--quiet", start.fields.quiet, "Print nothing (used by start at login)");
}

void Stop::define(CLI::App& app) { add<Stop>(app, "stop", "Stop the background recorder"); }

void Install::define(CLI::App& app) {
    auto& install =
        add<Install>(app, "install", "Set up tw: copy it onto your PATH, start recording, and start at every login");
    auto& f = install.fields;
    flag(install, "--no-autostart", f.no_autostart, "Don't start recording automatically at login");
    flag(install, "--no-start", f.no_start,
         "Don't start recording right now (it still starts at login). Installers use this so they never leave a "
         "background process behind");
}

void Update::define(CLI::App& app) {
    auto& update = add<Update>(
        app, "update", "Check GitHub for a newer version and install it (the only command that uses the network)");
    flag(update, "--check", update.fields.check, "Only report whether an update exists; install nothing");
}

void Uninstall::define(CLI::App& app) {
    auto& uninstall =
        add<Uninstall>(app, "uninstall", "Undo `install`: stop recording, remove start at login and the PATH entry");
    flag(uninstall, "--purge", uninstall.fields.purge, "Also delete all recorded data");
}

void Top::define(CLI::App& app) {
    auto& top = add<Top>(app, "top", "Show the biggest programs right now");
    number(top, "-n", top.fields.n, "N", "How many programs to show");
    flag(top, "--watch", top.fields.watch, "Refresh every second until Ctrl+C");
}

void Why::define(CLI::App& app) {
    auto& why = add<Why>(app, "why", "Explain why the machine was slow around WHEN");
    text(why, "when", why.fields.when, "WHEN", "now, HH:MM, HH:MM:SS or \"10m ago\"");
    text(why, "--span", why.fields.span, "SPAN", "Total window analysed, centred on WHEN (30s, 90s, 10m...)");
}

void Feedback::define(CLI::App& app) {
    auto& feedback =
        add<Feedback>(app, "feedback", "Tell tarnwick whether the last `tw why` was right (stays on this machine)");
    auto& f = feedback.fields;
    optional_text(feedback, "verdict", f.verdict, "VERDICT", "right, partly or wrong");
    optional_text(feedback, "-n,--note", f.note, "NOTE", "An optional note, for example what the real cause was");
    flag(feedback, "--summary", f.summary, "Show how often each kind of explanation was judged right");
    flag(feedback, "--export", f.export_, "Print all feedback as JSON, to share if you want to help tune the rules");
}

void Fix::define(CLI::App& app) {
    auto& fix = add<Fix>(app, "fix",
                         "Apply safe, reversible fixes (lower a CPU hog's priority, leave Power saver, trim startup) "
                         "and measure the effect");
    auto& f = fix.fields;
    flag(fix, "--undo", f.undo, "Reverse the last batch of fixes");
    flag(fix, "-y,--yes", f.yes, "Apply every proposed change without asking one by one");
    flag(fix, "--dry-run", f.dry_run, "Only show what would be changed");
    list(fix, "--only", f.only, "ONLY",
         "Limit to these kinds: priority, memory, power, startup (startup is only offered when named)");
}

void Blame::define(CLI::App& app) {
    auto& blame =
        add<Blame>(app, "blame", "Which programs cost you the most heat, battery and CPU, and what got heavier lately");
    number(blame, "--days", blame.fields.days, "DAYS", "Days of history to look at");
}

void Status::define(CLI::App& app) { add<Status>(app, "status", "Show what has been recorded"); }

void Sensors::define(CLI::App& app) {
    add<Sensors>(app, "sensors", "Show which sensors (battery, temperature, GPU, disk latency) work on this machine");
}

void Selftest::define(CLI::App& app) {
    auto& selftest =
        add<Selftest>(app, "selftest", "Cause real slowdowns on this machine and check that `tw why` names them");
    list(selftest, "--only", selftest.fields.only, "ONLY",
         "Run only these scenarios (control, cpu_hog, cpu_spike, disk_heavy, memory)");
    flag(selftest, "--memory", selftest.fields.memory,
         "Also run the memory-pressure test (makes the machine sluggish for ~20 s)");
}

// Started by `tw selftest` only, so hidden from the help listing.
void SelftestWorker::define(CLI::App& app) {
    auto& worker = add<SelftestWorker>(app, "selftest-worker", "");
    required(text(worker, "kind", worker.fields.kind, "KIND", ""));
    required(number(worker, "--secs", worker.fields.secs, "SECS", ""));
    number(worker, "--mb", worker.fields.mb, "MB", "");
}

void Bench::define(CLI::App& app) {
    auto& bench = add<Bench>(app, "bench", "Measure tarnwick's own cost on this machine");
    number(bench, "--secs", bench.fields.secs, "SECS", "How long to measure, in seconds");
}

}  // namespace command

std::unique_ptr<CLI::App> Cli::definitions() {
    auto app = std::make_unique<CommandLine>();
    // Set before the subcommands are added, which inherit it: options a subcommand does not
    // know (only --db, -V) are handed up, so --db works after the subcommand too.
    app->fallthrough();
    app->require_subcommand(1);
    app->failure_message([](const CLI::App* a, const CLI::Error& e) { return usage_error_text(*a, e.what()); });

    const CLI::App* root = app.get();
    app->add_flag_callback(
           "-V,--version",
           [root] {
               // Handed up from a subcommand by the fallthrough; it belongs to the top level only.
               if (!root->get_subcommands().empty()) throw CLI::ExtrasError({"--version"});
               throw CLI::CallForVersion(fmt::format("{} {}", program, tw::version), 0);
           },
           "Print version")
        ->trigger_on_parse();
    std::optional<std::filesystem::path>& db = app->db;
    value_option(*app, "--db", "DB", "Use a different database file",
                 [&db](const CLI::results_t& v) { db = std::filesystem::path(v.front()); });

    define_each(*app, std::type_identity<CliCommand::variant>{});

    CLI::App* help = app->add_subcommand("help", "Print this message or the help of the given subcommand");
    help->add_option("subcommand", "The subcommand whose help to print")
        ->type_name("SUBCOMMAND")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return app;
}

std::expected<Cli, std::string> Cli::from_parsed(const CLI::App& app) {
    Cli cli;
    if (const auto* line = dynamic_cast<const CommandLine*>(&app)) cli.db = line->db;
    const auto subs = app.get_subcommands();
    if (subs.empty()) return std::unexpected(std::string("a subcommand is required but one was not provided"));
    const auto* sub = dynamic_cast<const Subcommand*>(subs.front());
    if (sub == nullptr) {
        return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", subs.front()->get_name()));
    }
    cli.command = sub->command();
    return cli;
}

namespace {

void value_options(const CLI::App& app, std::set<std::string>& longs, std::set<std::string>& shorts) {
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_type_size() == 0 || o->get_positional()) continue;
        for (const auto& n : o->get_lnames()) longs.insert("--" + n);
        for (const auto& n : o->get_snames()) shorts.insert("-" + n);
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        value_options(*sub, longs, shorts);
    }
}

// CLI11 skips an empty value attached with "=" and takes the next word instead, so
// "--note= right" would store "right" as the note. Such an option is split into the option and an
// empty word, which CLI11 takes as the value. A word that is itself the value of the option before
// it, and everything after "--", is left alone.
std::vector<std::string> split_empty_values(const CLI::App& app, const std::vector<std::string>& arguments) {
    std::set<std::string> longs;
    std::set<std::string> shorts;
    value_options(app, longs, shorts);
    std::vector<std::string> out;
    out.reserve(arguments.size() + 1);
    bool value_next = false;
    bool rest = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (i == 0 || rest || value_next) {
            out.push_back(a);
            value_next = false;
            continue;
        }
        if (a == "--") {
            rest = true;
            out.push_back(a);
            continue;
        }
        if (a.size() > 3 && a.back() == '=' && longs.contains(a.substr(0, a.size() - 1))) {
            out.push_back(a.substr(0, a.size() - 1));
            out.emplace_back();
            continue;
        }
        value_next = longs.contains(a) || shorts.contains(a);
        out.push_back(a);
    }
    return out;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& arguments) {
    ParseOutcome po;
    auto app = Cli::definitions();
    if (!arguments.empty()) {
        const std::string name = std::filesystem::path(arguments.front()).filename().string();
        if (!name.empty()) app->name(name);
    }
    if (arguments.size() <= 1) {
        po.err = app->help();
        po.status = 2;
        return po;
    }

    const std::vector<std::string> words = split_empty_values(*app, arguments);
    std::vector<const char*> argv;
    argv.reserve(words.size());
    for (const std::string& a : words) argv.push_back(a.c_str());
    try {
        app->parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // A mistyped subcommand ("tw stauts") is left over as a bare word, and the parser would
        // only say that a subcommand is required; the word itself is what the user needs to see.
        if (app->get_subcommands().empty()) {
            const auto left = app->remaining();
            if (!left.empty() && !left.front().starts_with("-")) {
                po.err = usage_error_text(*app, fmt::format("the subcommand '{}' wasn't recognized", left.front()));
                po.status = 2;
                return po;
            }
        }
        std::ostringstream out;
        std::ostringstream err;
        const int code = app->exit(e, out, err);
        po.out = out.str();
        po.err = err.str();
        po.status = code == 0 ? 0 : 2;
        return po;
    }

    const auto subs = app->get_subcommands();
    if (!subs.empty() && subs.front()->get_name() == "help") {
        const CLI::Option* which = subs.front()->get_option_no_throw("subcommand");
        if (which == nullptr || which->count() == 0) {
            po.out = app->get_formatter()->make_help(app.get(), app->get_name(), CLI::AppFormatMode::Normal);
            return po;
        }
        const std::string& name = which->results().front();
        const auto named = app->get_subcommands([&](CLI::App* s) { return s->get_name() == name; });
        const CLI::App* sub = named.empty() ? nullptr : named.front();
        if (sub == nullptr || name == "help") {
            po.err = usage_error_text(*app, fmt::format("the subcommand '{}' wasn't recognized", name));
            po.status = 2;
            return po;
        }
        po.out = sub->help(app->get_name());
        return po;
    }

    auto cli = Cli::from_parsed(*app);
    if (!cli) {
        po.err = usage_error_text(*app, cli.error());
        po.status = 2;
        return po;
    }
    po.cli = std::move(*cli);
    return po;
}

}  // namespace tw::cli
