#include "cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tw/text.h"
#include "tw/version.h"

namespace tw::cli {
namespace {

constexpr std::string_view program = "tw";
constexpr std::string_view about = "A flight recorder for your computer's performance";

struct CommandDef {
    std::string_view name;
    std::string_view about;  // empty: hidden from the help listing
};

constexpr CommandDef commands[] = {
    {"run", "Record one sample per interval until Ctrl+C"},
    {"start", "Record in the background (no terminal needed)"},
    {"stop", "Stop the background recorder"},
    {"install", "Set up tw: copy it onto your PATH, start recording, and start at every login"},
    {"update", "Check GitHub for a newer version and install it (the only command that uses the network)"},
    {"uninstall", "Undo `install`: stop recording, remove start at login and the PATH entry"},
    {"top", "Show the biggest programs right now"},
    {"why", "Explain why the machine was slow around WHEN"},
    {"feedback", "Tell tarnwick whether the last `tw why` was right (stays on this machine)"},
    {"fix",
     "Apply safe, reversible fixes (lower a CPU hog's priority, leave Power saver, trim startup) and measure "
     "the effect"},
    {"blame", "Which programs cost you the most heat, battery and CPU, and what got heavier lately"},
    {"status", "Show what has been recorded"},
    {"sensors", "Show which sensors (battery, temperature, GPU, disk latency) work on this machine"},
    {"selftest", "Cause real slowdowns on this machine and check that `tw why` names them"},
    {"selftest-worker", ""},
    {"bench", "Measure tarnwick's own cost on this machine"},
};

enum class Kind { u64, u32, usize, i64, text, opt_text, flag, list };

std::string_view kind_text(Kind k) {
    switch (k) {
        case Kind::u64: return "an unsigned 64-bit integer";
        case Kind::u32: return "an unsigned 32-bit integer";
        case Kind::usize: return "an unsigned size";
        case Kind::i64: return "a signed 64-bit integer";
        case Kind::text: return "a text";
        case Kind::opt_text: return "an optional text";
        case Kind::flag: return "a flag";
        case Kind::list: return "a list of texts";
    }
    return "a value";
}

struct ArgDef {
    std::string_view command;
    std::string_view names;  // the parser's spelling; a positional is named by its id
    std::string_view id;
    Kind kind;
    std::string_view value_name;  // empty for flags
    std::string_view default_text;  // empty: no default
    bool required;
    std::string_view help;
};

constexpr std::string_view interval_help = "Seconds between samples";
constexpr std::string_view retention_help = "Days of history to keep";
constexpr std::string_view top_n_help = "Programs kept per sample, per category (CPU, disk, memory)";

constexpr ArgDef args[] = {
    {"run", "--interval", "interval", Kind::u64, "INTERVAL", "1", false, interval_help},
    {"run", "--retention-days", "retention_days", Kind::u32, "RETENTION_DAYS", "7", false, retention_help},
    {"run", "--top-n", "top_n", Kind::usize, "TOP_N", "5", false, top_n_help},
    {"start", "--interval", "interval", Kind::u64, "INTERVAL", "1", false, interval_help},
    {"start", "--retention-days", "retention_days", Kind::u32, "RETENTION_DAYS", "7", false, retention_help},
    {"start", "--top-n", "top_n", Kind::usize, "TOP_N", "5", false, top_n_help},
    {"start", "--quiet", "quiet", Kind::flag, "", "", false, "Print nothing (used by start at login)"},
    {"install", "--no-autostart", "no_autostart", Kind::flag, "", "", false,
     "Don't start recording automatically at login"},
    {"install", "--no-start", "no_start", Kind::flag, "", "", false,
     "Don't start recording right now (it still starts at login). Installers use this so they never leave a "
     "background process behind"},
    {"update", "--check", "check", Kind::flag, "", "", false, "Only report whether an update exists; install nothing"},
    {"uninstall", "--purge", "purge", Kind::flag, "", "", false, "Also delete all recorded data"},
    {"top", "-n", "n", Kind::usize, "N", "10", false, "How many programs to show"},
    {"top", "--watch", "watch", Kind::flag, "", "", false, "Refresh every second until Ctrl+C"},
    {"why", "when", "when", Kind::text, "WHEN", "now", false, "now, HH:MM, HH:MM:SS or \"10m ago\""},
    {"why", "--span", "span", Kind::text, "SPAN", "4m", false,
     "Total window analysed, centred on WHEN (30s, 90s, 10m...)"},
    {"feedback", "verdict", "verdict", Kind::opt_text, "VERDICT", "", false, "right, partly or wrong"},
    {"feedback", "-n,--note", "note", Kind::opt_text, "NOTE", "", false,
     "An optional note, for example what the real cause was"},
    {"feedback", "--summary", "summary", Kind::flag, "", "", false,
     "Show how often each kind of explanation was judged right"},
    {"feedback", "--export", "export", Kind::flag, "", "", false,
     "Print all feedback as JSON, to share if you want to help tune the rules"},
    {"fix", "--undo", "undo", Kind::flag, "", "", false, "Reverse the last batch of fixes"},
    {"fix", "-y,--yes", "yes", Kind::flag, "", "", false, "Apply every proposed change without asking one by one"},
    {"fix", "--dry-run", "dry_run", Kind::flag, "", "", false, "Only show what would be changed"},
    {"fix", "--only", "only", Kind::list, "ONLY", "", false,
     "Limit to these kinds: priority, memory, power, startup (startup is only offered when named)"},
    {"blame", "--days", "days", Kind::i64, "DAYS", "7", false, "Days of history to look at"},
    {"selftest", "--only", "only", Kind::list, "ONLY", "", false,
     "Run only these scenarios (control, cpu_hog, cpu_spike, disk_heavy, memory)"},
    {"selftest", "--memory", "memory", Kind::flag, "", "", false,
     "Also run the memory-pressure test (makes the machine sluggish for ~20 s)"},
    {"selftest-worker", "kind", "kind", Kind::text, "KIND", "", true, ""},
    {"selftest-worker", "--secs", "secs", Kind::u64, "SECS", "", true, ""},
    {"selftest-worker", "--mb", "mb", Kind::u64, "MB", "0", false, ""},
    {"bench", "--secs", "secs", Kind::u64, "SECS", "15", false, "How long to measure, in seconds"},
};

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

std::string last_name(std::string_view names) {
    const auto comma = names.rfind(',');
    return std::string(comma == std::string_view::npos ? names : names.substr(comma + 1));
}

void define_arg(CLI::App& sub, const ArgDef& a) {
    const std::string names(a.names);
    const std::string help(a.help);
    CLI::Option* o = nullptr;
    if (a.kind == Kind::flag) {
        // A flag takes no value: "--quiet=false" must not silently mean true.
        o = sub.add_flag(names, help)->disable_flag_override();
    } else {
        o = sub.add_option(names, help)->type_name(std::string(a.value_name));
    }
    switch (a.kind) {
        case Kind::u64: o->check(decimal_check<std::uint64_t>()); break;
        case Kind::u32: o->check(decimal_check<std::uint32_t>()); break;
        case Kind::usize: o->check(decimal_check<std::size_t>()); break;
        case Kind::i64: o->check(decimal_check<std::int64_t>()); break;
        default: break;
    }
    if (a.kind == Kind::list) {
        o->delimiter(',')->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
        o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    if (!a.default_text.empty()) o->default_val(std::string(a.default_text));
    if (a.required) o->required();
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

[[noreturn]] void mismatch(std::string_view id, std::string_view reason) {
    std::fputs(fmt::format("Mismatch between definition and access of `{}`. {}\n", id, reason).c_str(), stderr);
    std::abort();
}

// Reads one subcommand's values by id. The first fault is kept and the reading goes on with
// placeholder values, so a whole command can be read in one expression.
class Reader {
public:
    explicit Reader(const CLI::App& sub) : sub_(sub) {}

    const std::optional<std::string>& error() const { return error_; }

    bool flag(std::string_view id) {
        const CLI::Option* o = find(id, Kind::flag);
        return o != nullptr && o->count() > 0;
    }
    std::string text(std::string_view id) { return value(id, Kind::text).value_or(std::string()); }
    std::optional<std::string> opt_text(std::string_view id) {
        const CLI::Option* o = find(id, Kind::opt_text);
        if (o == nullptr || o->count() == 0) return std::nullopt;
        return o->results().front();
    }
    std::vector<std::string> list(std::string_view id) {
        const CLI::Option* o = find(id, Kind::list);
        return o == nullptr ? std::vector<std::string>{} : o->results();
    }
    std::uint64_t u64(std::string_view id) { return number<std::uint64_t>(id, Kind::u64); }
    std::uint32_t u32(std::string_view id) { return number<std::uint32_t>(id, Kind::u32); }
    std::size_t usize(std::string_view id) { return number<std::size_t>(id, Kind::usize); }
    std::int64_t i64(std::string_view id) { return number<std::int64_t>(id, Kind::i64); }

private:
    void missing(std::string_view id) {
        if (!error_) error_ = fmt::format("the following required argument was not provided: {}", id);
    }

    const CLI::Option* find(std::string_view id, Kind want) {
        const auto it = std::find_if(std::begin(args), std::end(args),
                                     [&](const ArgDef& a) { return a.command == sub_.get_name() && a.id == id; });
        if (it == std::end(args)) {
            missing(id);
            return nullptr;
        }
        if (it->kind != want) {
            mismatch(id, fmt::format("It is defined as {} but read as {}.", kind_text(it->kind), kind_text(want)));
        }
        const CLI::Option* o = sub_.get_option_no_throw(last_name(it->names));
        if (o == nullptr) missing(id);
        return o;
    }

    std::optional<std::string> value(std::string_view id, Kind want) {
        const CLI::Option* o = find(id, want);
        if (o == nullptr) return std::nullopt;
        if (o->count() > 0) return o->results().front();
        if (!o->get_default_str().empty()) return o->get_default_str();
        missing(id);
        return std::nullopt;
    }

    template <typename T>
    T number(std::string_view id, Kind want) {
        const auto v = value(id, want);
        if (!v) return T{};
        const auto n = decimal<T>(*v);
        if (!n) mismatch(id, fmt::format("The value '{}' is not {}.", *v, kind_text(want)));
        return *n;
    }

    const CLI::App& sub_;
    std::optional<std::string> error_;
};

std::expected<CliCommand, std::string> read_command(const CLI::App& sub) {
    Reader r(sub);
    const std::string& name = sub.get_name();
    const auto run_opts = [&r] {
        RunOpts o;
        o.interval = r.u64("interval");
        o.retention_days = r.u32("retention_days");
        o.top_n = r.usize("top_n");
        return o;
    };
    std::optional<CliCommand> c;
    if (name == "run") {
        c = CliCommand::Run{run_opts()};
    } else if (name == "start") {
        CliCommand::Start s{run_opts()};
        s.quiet = r.flag("quiet");
        c = s;
    } else if (name == "stop") {
        c = CliCommand::Stop{};
    } else if (name == "install") {
        CliCommand::Install i;
        i.no_autostart = r.flag("no_autostart");
        i.no_start = r.flag("no_start");
        c = i;
    } else if (name == "update") {
        c = CliCommand::Update{r.flag("check")};
    } else if (name == "uninstall") {
        c = CliCommand::Uninstall{r.flag("purge")};
    } else if (name == "top") {
        CliCommand::Top t;
        t.n = r.usize("n");
        t.watch = r.flag("watch");
        c = t;
    } else if (name == "why") {
        CliCommand::Why w;
        w.when = r.text("when");
        w.span = r.text("span");
        c = std::move(w);
    } else if (name == "feedback") {
        CliCommand::Feedback f;
        f.verdict = r.opt_text("verdict");
        f.note = r.opt_text("note");
        f.summary = r.flag("summary");
        f.export_ = r.flag("export");
        c = std::move(f);
    } else if (name == "fix") {
        CliCommand::Fix f;
        f.undo = r.flag("undo");
        f.yes = r.flag("yes");
        f.dry_run = r.flag("dry_run");
        f.only = r.list("only");
        c = std::move(f);
    } else if (name == "blame") {
        c = CliCommand::Blame{r.i64("days")};
    } else if (name == "status") {
        c = CliCommand::Status{};
    } else if (name == "sensors") {
        c = CliCommand::Sensors{};
    } else if (name == "selftest") {
        CliCommand::Selftest s;
        s.only = r.list("only");
        s.memory = r.flag("memory");
        c = std::move(s);
    } else if (name == "selftest-worker") {
        CliCommand::SelftestWorker w;
        w.kind = r.text("kind");
        w.secs = r.u64("secs");
        w.mb = r.u64("mb");
        c = std::move(w);
    } else if (name == "bench") {
        c = CliCommand::Bench{r.u64("secs")};
    } else {
        return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", name));
    }
    if (r.error()) return std::unexpected(*r.error());
    return std::move(*c);
}

}  // namespace

std::unique_ptr<CLI::App> Cli::definitions() {
    auto app = std::make_unique<CLI::App>(std::string(about), std::string(program));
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
    app->add_option("--db", "Use a different database file")
        ->type_name("DB")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    for (const CommandDef& c : commands) {
        CLI::App* sub = app->add_subcommand(std::string(c.name), std::string(c.about));
        if (c.about.empty()) sub->group("");
        for (const ArgDef& a : args) {
            if (a.command == c.name) define_arg(*sub, a);
        }
    }
    CLI::App* help = app->add_subcommand("help", "Print this message or the help of the given subcommand");
    help->add_option("subcommand", "The subcommand whose help to print")
        ->type_name("SUBCOMMAND")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return app;
}

std::expected<Cli, std::string> Cli::from_parsed(const CLI::App& app) {
    Cli cli;
    if (const CLI::Option* db = app.get_option_no_throw("--db"); db != nullptr && db->count() > 0) {
        cli.db = std::filesystem::path(db->results().front());
    }
    const auto subs = app.get_subcommands();
    if (subs.empty()) return std::unexpected(std::string("a subcommand is required but one was not provided"));
    auto c = read_command(*subs.front());
    if (!c) return std::unexpected(std::move(c.error()));
    cli.command = std::move(*c);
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
