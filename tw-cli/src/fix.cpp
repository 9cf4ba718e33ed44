#include "fix.h"

#include <ctime>
#include <iostream>
#include <optional>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fix_candidates.h"
#include "fix_history.h"
#include "output.h"
#include "tw/unicode.h"

namespace tw::fix {

namespace {

constexpr std::string_view nothing_worth_changing =
    "Nothing worth changing right now: no program is hogging the CPU, no big background program while memory is "
    "short, and the power plan is fine.\n"
    "Tip: `tw fix --only startup` lists start-at-login entries you can turn off.\n";

constexpr std::string_view closing =
    "\nThe numbers depend on what you were doing in those two windows. Lowering priority shifts CPU\n"
    "toward your other programs; it doesn't make the busy program use less. Memory priority frees\n"
    "nothing by itself: it decides who gets paged out first when memory runs short, so the effect is\n"
    "your active app staying fast, not a bigger free-memory number. Power plan changes show\n"
    "up in CPU speed. Start-at-login changes take effect next time you sign in.\n";

constexpr std::size_t programs_compared = 2;

// Standard output as a stream: every piece goes out whole and flushed through print_out, so a
// question reaches a pipe before the answer is read.
class PrintOut : public std::streambuf {
protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        cli::print_out(std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            cli::print_out(std::string_view(&ch, 1));
        }
        return traits_type::not_eof(c);
    }
};

void print_comparison(const Measure& before, const Measure& after, std::ostream& out) {
    out << "\nBefore -> after:\n";
    auto line = [&](const std::string& text) { out << "  " << text << '\n'; };
    line(fmt::format("whole machine CPU: {:.0f}% -> {:.0f}%", before.cpu_pct, after.cpu_pct));
    if (before.mem_pct > 0) line(fmt::format("memory in use: {:.0f}% -> {:.0f}%", before.mem_pct, after.mem_pct));
    if (before.freq_pct && after.freq_pct) {
        line(fmt::format("CPU speed: {:.0f}% -> {:.0f}% of rated maximum", *before.freq_pct, *after.freq_pct));
    }
    for (std::size_t i = 0; i < before.top.size() && i < programs_compared; ++i) {
        const auto& [name, share] = before.top[i];
        float later = 0;
        for (const auto& [n, s] : after.top) {
            if (n == name) {
                later = s;
                break;
            }
        }
        line(fmt::format("{}: {:.0f}% -> {:.0f}% of the CPU", name, share, later));
    }
}

std::expected<void, std::string> undo_last(const std::filesystem::path& db_path, const Levers& levers,
                                           std::ostream& out) {
    std::vector<Batch> batches = load_batches(db_path);
    if (batches.empty()) {
        out << "Nothing to undo.\n";
        return {};
    }
    const Batch last = std::move(batches.back());
    batches.pop_back();
    for (auto it = last.actions.rbegin(); it != last.actions.rend(); ++it) {
        const auto r = fix::undo(*it, levers);
        if (r) out << "  " << *r << '\n';
        else out << "  couldn't undo one change: " << r.error() << '\n';
    }
    if (auto saved = save_batches(db_path, batches); !saved) return saved;
    out << "Undone.\n";
    return {};
}

}  // namespace

Machine Machine::real() {
    return Machine{
        .levers = Levers::from_process(),
        .measure = [] { return fix::measure(); },
        .pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
        .now = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
    };
}

bool accepts(std::string_view answer) {
    if (unicode::valid_utf8(answer) != answer) return false;
    const std::string word = unicode::lower(unicode::trim(answer));
    return word == "y" || word == "yes";
}

bool ask(std::string_view proposal, std::istream& in, std::ostream& out) {
    out << fmt::format("{} [y/N] ", fmt::format("\nApply: {}?", proposal)) << std::flush;
    std::string line;
    if (!std::getline(in, line)) return false;
    return accepts(line);
}

std::expected<void, std::string> run(const std::filesystem::path& db_path, const cli::command::Fix& c, Machine& machine,
                                     std::istream& in, std::ostream& out) {
    if (c.undo) return undo_last(db_path, machine.levers, out);

    out << "Watching the machine for 8 seconds...\n" << std::flush;
    const Measure before = machine.measure();

    std::vector<Proposal> offered;
    for (auto& p : proposals(before, machine.levers)) {
        if (kind_filter(c.only, p)) offered.push_back(std::move(p));
    }
    if (offered.empty()) {
        out << nothing_worth_changing;
        return {};
    }
    out << "\nProposed changes (none need administrator rights; `tw fix --undo` reverses them):\n";
    for (std::size_t i = 0; i < offered.size(); ++i) out << fmt::format("  {}. {}\n", i + 1, offered[i].text);
    if (c.dry_run) {
        out << "\nDry run: nothing was changed.\n";
        return {};
    }

    std::vector<Action> applied;
    for (const auto& p : offered) {
        if (!c.yes && !ask(p.text, in, out)) continue;
        if (auto r = fix::apply(p.action, machine.levers); !r) {
            out << "  couldn't apply that: " << r.error() << '\n';
        } else {
            applied.push_back(p.action);
        }
    }
    if (applied.empty()) {
        out << "Nothing was changed.\n";
        return {};
    }

    // Recorded at once without the second watch, so that a run ended during the next ten seconds
    // still leaves changes that --undo can reverse. A failure here shows in the save at the end.
    std::vector<Batch> batches = load_batches(db_path);
    batches.push_back(Batch{machine.now(), std::move(applied), before, std::nullopt});
    (void)save_batches(db_path, batches);

    out << fmt::format("\nApplied {} change(s). Measuring again for 8 seconds...\n", batches.back().actions.size())
        << std::flush;
    machine.pause(std::chrono::seconds(2));
    const Measure after = machine.measure();
    print_comparison(before, after, out);
    out << closing << std::flush;

    batches.back().after = after;
    return save_batches(db_path, batches);
}

std::expected<void, std::string> cmd_fix(const std::filesystem::path& db_path, const cli::command::Fix& c) {
    Machine machine = Machine::real();
    PrintOut printer;
    std::ostream out(&printer);
    return run(db_path, c, machine, std::cin, out);
}

}  // namespace tw::fix
