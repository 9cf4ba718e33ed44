/*
 * Proposes changes to the running machine, applies the accepted ones, measures their effect and
 * can reverse them later. run watches the machine, filters the proposals, asks about each, and
 * hands accepted ones to RunHistory before applying them; a second watch then gives the
 * comparison. undo_last works from the same history file, newest batch first. The machine, the
 * input and the output are all passed in, and cmd_fix supplies the real ones.
 */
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
    "Nothing worth changing right now: no program is hogging the CPU, and the power plan is fine.\n";
// Used when notes about programs that were not proposed have just been printed, since "no program
// is hogging the CPU" would then contradict them.
constexpr std::string_view nothing_else =
    "Nothing else worth changing right now: no other program is hogging the CPU, and the power plan is fine.\n";
constexpr std::string_view tip = "Tip: `tw fix --only startup` lists start-at-login entries you can turn off.\n";

constexpr std::string_view closing =
    "\nThe numbers depend on what you were doing in those two windows. Lowering priority shifts CPU\n"
    "toward your other programs; it doesn't make the busy program use less. Power plan changes show\n"
    "up in CPU speed. Start-at-login changes take effect next time you sign in.\n";

// Upper limit on the program lines in the comparison; fewer are printed when the first watch
// listed fewer.
constexpr std::size_t programs_compared = 2;

// Standard output as a stream: every piece goes out whole and flushed through print_out, so a
// question reaches a pipe before the answer is read.
class PrintOut : public std::streambuf {
protected:
    // Reports all bytes as taken whatever became of them, so a failed write does not show in the
    // state of the stream.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        cli::print_out(std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }
    // No buffer is ever set, so single characters written to the stream arrive here and go out at
    // once. An eof argument writes nothing and still reports success.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            cli::print_out(std::string_view(&ch, 1));
        }
        return traits_type::not_eof(c);
    }
};

// Follows the programs of the first watch, matched by name in the second. Programs that became
// busy only later are not listed. CPU speed needs a reading from both watches, and memory is left
// out when the first reading is not above zero.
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
        // Stays 0 when the second list lacks the name, so a program at 40% that dropped off the
        // list prints as "40% -> 0%".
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

// A history that cannot be read is moved out of the way, never written over.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& db_path,
                                                            const LoadFailure& failure) {
    auto aside = keep_aside(db_path);
    if (!aside)
        return std::unexpected(fmt::format("{}, and it couldn't be moved aside: {}", failure.text, aside.error()));
    return aside;
}

// Reverses only the newest batch; running it again takes the one before. A damaged history is
// moved aside, yet the call still returns an error, because nothing could be undone from it.
std::expected<void, std::string> undo_last(const std::filesystem::path& db_path, const Levers& levers,
                                           std::ostream& out) {
    auto loaded = load_batches(db_path);
    if (!loaded) {
        if (!loaded.error().damaged) return std::unexpected(fmt::format("{}; nothing was undone", loaded.error().text));
        auto aside = set_aside(db_path, loaded.error());
        if (!aside) return std::unexpected(fmt::format("{}; nothing was undone", aside.error()));
        return std::unexpected(
            fmt::format("{}; kept it as {}, and nothing was undone", loaded.error().text, aside->string()));
    }
    std::vector<Batch>& batches = *loaded;
    if (batches.empty()) {
        out << "Nothing to undo.\n";
        return {};
    }
    // Taken out of the list first, so that saving the list afterwards drops the batch unless
    // something of it is put back.
    Batch last = std::move(batches.back());
    batches.pop_back();
    std::vector<Action> left;
    // Newest change first, so that each undo meets the state its change left behind, even if two
    // changes touched the same thing.
    for (auto it = last.actions.rbegin(); it != last.actions.rend(); ++it) {
        auto u = fix::undo(*it, levers);
        if (u.said) out << "  " << unicode::printable_utf8(*u.said) << '\n';
        else out << "  couldn't undo one change: " << unicode::printable_utf8(u.said.error()) << '\n';
        // Inserting at the front restores the original order. With changes A, B, C where C and B
        // are refused, `left` grows from [C] to [B, C], and the next undo again starts with C.
        if (u.left) left.insert(left.begin(), std::move(*u.left));
    }
    // What the system refused stays the newest batch, for another try.
    const std::size_t kept = left.size();
    if (kept > 0) {
        last.actions = std::move(left);
        batches.push_back(std::move(last));
    }
    // Saved even when some changes were refused, so the next undo does not repeat those already
    // reversed.
    if (auto saved = save_batches(db_path, batches); !saved) return saved;
    if (kept > 0) {
        return std::unexpected(
            fmt::format("{} change(s) could not be undone and stay in {} for another `tw fix --undo`", kept,
                        history_path(db_path).string()));
    }
    out << "Undone.\n";
    return {};
}

// This run's batch in the history file. Each change is saved in it before the change is made,
// so nothing is changed that --undo could not reverse.
class RunHistory {
public:
    // Touches no file. The history is first read in record, so a run where every proposal is
    // declined leaves it unread.
    RunHistory(std::filesystem::path db_path, Batch batch) : db_path_(std::move(db_path)), batch_(std::move(batch)) {}

    // Saves the history with `next` added, loading it first when this is the first change. On
    // an error nothing more may be changed.
    std::expected<void, std::string> record(const Action& next, std::ostream& out) {
        if (!earlier_) {
            auto loaded = load_batches(db_path_);
            if (!loaded && !loaded.error().damaged) return stopped(loaded.error().text);
            if (!loaded) {
                auto aside = set_aside(db_path_, loaded.error());
                if (!aside) return stopped(aside.error());
                out << "\n" << loaded.error().text << "; kept it as " << aside->string() << " and started a new one\n";
                loaded = std::vector<Batch>{};
            }
            // From here on save can run; it dereferences this optional without checking.
            earlier_ = std::move(*loaded);
        }
        batch_.actions.push_back(next);
        if (auto saved = save(); !saved) {
            // Takes the unsaved change out again before stopped counts. If two changes were made
            // and saving the third fails, the message speaks of two.
            batch_.actions.pop_back();
            return stopped(saved.error());
        }
        return {};
    }

    // The change recorded last could not be made: saved again without it.
    std::expected<void, std::string> forget_last() {
        // Valid only straight after a successful record, which guarantees both a last action to
        // remove and a loaded history to save.
        batch_.actions.pop_back();
        return save();
    }

    std::size_t changes() const { return batch_.actions.size(); }

    // Saves the batch with the second watch.
    std::expected<void, std::string> finish(const Measure& after) {
        batch_.after = after;
        if (auto saved = save(); !saved) {
            return std::unexpected(
                fmt::format("{}; the changes are recorded without the second watch, and `tw fix --undo` reverses them",
                            saved.error()));
        }
        return {};
    }

private:
    // Builds the full list anew from the earlier batches plus this one, so repeated saves replace
    // this run's batch and do not append copies of it. A batch left without actions is not
    // written, which keeps `--undo` from meeting an empty one.
    std::expected<void, std::string> save() const {
        std::vector<Batch> all = *earlier_;
        if (!batch_.actions.empty()) all.push_back(batch_);
        return save_batches(db_path_, all);
    }

    // Words the error by what has already happened: earlier changes of this run remain in force
    // and are pointed to `--undo`.
    std::unexpected<std::string> stopped(const std::string& why) const {
        if (batch_.actions.empty()) return std::unexpected(fmt::format("{}; nothing was changed", why));
        return std::unexpected(
            fmt::format("{}; nothing more was changed, and `tw fix --undo` reverses the {} change(s) made", why,
                        batch_.actions.size()));
    }

    std::filesystem::path db_path_;
    // The batches that were in the file before this run; no value means not loaded yet, whereas an
    // empty list means loaded with nothing in it.
    std::optional<std::vector<Batch>> earlier_;
    Batch batch_;
};

}  // namespace

// Binds the hooks to the live system. run reaches the clock, the pause and the measurement only
// through these members, so a Machine with other functions can drive it without real waiting.
Machine Machine::real() {
    return Machine{
        .levers = Levers::from_process(),
        .measure = [] { return fix::measure(); },
        .pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
        .now = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
    };
}

// Anything but a clear yes is a no: " Yes " is accepted, while an empty line or "yep" is not. Text
// that valid_utf8 would alter is refused before any comparison.
bool accepts(std::string_view answer) {
    if (unicode::valid_utf8(answer) != answer) return false;
    const std::string word = unicode::lower(unicode::trim(answer));
    return word == "y" || word == "yes";
}

bool ask(std::string_view proposal, std::istream& in, std::ostream& out) {
    // The flush brings the question out before getline blocks when `out` is a buffered stream;
    // PrintOut itself holds nothing back.
    out << fmt::format("{} [y/N] ", fmt::format("\nApply: {}?", proposal)) << std::flush;
    std::string line;
    // End of input counts as no, so with a closed standard input each remaining proposal is
    // declined and nothing hangs.
    if (!std::getline(in, line)) return false;
    return accepts(line);
}

// Returns early, without touching the history file, for no proposals and for a dry run. An error
// in saving the history stops the run, whereas a change the system refuses is only reported and
// the loop goes on.
std::expected<void, std::string> run(const std::filesystem::path& db_path, const cli::command::Fix& c, Machine& machine,
                                     std::istream& in, std::ostream& out) {
    if (c.undo) return undo_last(db_path, machine.levers, out);

    out << "Watching the machine for 8 seconds...\n" << std::flush;
    const Measure before = machine.measure();

    Proposals found = proposals(before, machine.levers);
    std::vector<Proposal> offered;
    for (auto& p : found.offered) {
        if (kind_filter(c.only, p)) offered.push_back(std::move(p));
    }
    // Names come from other programs and from files: shown as the sampler shows program names.
    for (auto& p : offered) p.text = unicode::printable_utf8(p.text);
    // An empty priority proposal serves as a probe: it asks the `--only` filter whether priority
    // changes are wanted, so the notes stay hidden under, say, `--only startup`.
    const bool priority_asked = kind_filter(c.only, Proposal{{}, Priority{}, false});
    const bool notes = priority_asked && !found.not_proposed.empty();
    if (notes) {
        out << '\n';
        for (const auto& note : found.not_proposed) out << unicode::printable_utf8(note) << '\n';
    }
    if (offered.empty()) {
        out << (notes ? nothing_else : nothing_worth_changing) << tip;
        return {};
    }
    out << "\nProposed changes (none need administrator rights; `tw fix --undo` reverses them):\n";
    for (std::size_t i = 0; i < offered.size(); ++i) out << fmt::format("  {}. {}\n", i + 1, offered[i].text);
    if (c.dry_run) {
        out << "\nDry run: nothing was changed.\n";
        return {};
    }

    // The second measurement is empty at this point and stays so in the file until finish, so a
    // run cut short still leaves a batch that can be undone.
    RunHistory history(db_path, Batch{machine.now(), {}, before, std::nullopt});
    for (const auto& p : offered) {
        // With `--yes` the question is skipped entirely and the input is not read.
        if (!c.yes && !ask(p.text, in, out)) continue;
        // Must come before apply. If the process dies between the two, the file lists a change
        // that was not made, which is better than a change made with no record.
        if (auto r = history.record(p.action, out); !r) return r;
        if (auto r = fix::apply(p.action, machine.levers); !r) {
            out << "  couldn't apply that: " << unicode::printable_utf8(r.error()) << '\n';
            if (auto saved = history.forget_last(); !saved) return saved;
        }
    }
    // Covers both ways of ending with nothing: every proposal declined, or every accepted one
    // refused by the system and forgotten again.
    if (history.changes() == 0) {
        out << "Nothing was changed.\n";
        return {};
    }

    out << fmt::format("\nApplied {} change(s). Measuring again for 8 seconds...\n", history.changes()) << std::flush;
    // Without this gap the second watch would start at the very moment of the last change.
    machine.pause(std::chrono::seconds(2));
    const Measure after = machine.measure();
    print_comparison(before, after, out);
    out << closing << std::flush;
    // Comes last, so a failed save cannot cost the user the comparison already printed.
    return history.finish(after);
}

// `printer` is declared before `out` because the stream keeps a pointer to it and must be
// destroyed first.
std::expected<void, std::string> cmd_fix(const std::filesystem::path& db_path, const cli::command::Fix& c) {
    Machine machine = Machine::real();
    PrintOut printer;
    std::ostream out(&printer);
    return run(db_path, c, machine, std::cin, out);
}

}  // namespace tw::fix
