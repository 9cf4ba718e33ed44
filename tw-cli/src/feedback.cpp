/*
 * Records a verdict on the newest logged answer, or shows the whole log as a summary or as JSON.
 * cmd_feedback reads all rows once and passes them to the text builders, which do no input or
 * output themselves; only set_last_verdict changes the database. The JSON path escapes control
 * characters itself and is printed as it is, while text that quotes stored titles goes through
 * print_cleaned.
 */
#include "feedback.h"

#include <cstdint>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "output.h"
#include "status.h"
#include "tw/cause_id.h"
#include "tw/unicode.h"

namespace tw::cli {

namespace {

// JSON leaves DEL and the C1 controls unescaped; escaped, they are the same text and no
// terminal acts on them. Outside strings the text is plain ASCII, so only strings change.
std::string escape_remaining_controls(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        // Zero stands in at the end of the text, which fails the range test below, so a final C2
        // is copied unchanged.
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (c == 0x7f) {
            out += "\\u007f";
        } else if (c == 0xc2 && next >= 0x80 && next < 0xa0) {
            out += fmt::format("\\u{:04x}", next);
            // Skips the second byte, which the escape already covers; without this it would be
            // copied as a stray byte.
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

constexpr std::string_view no_answer_text = "there's no `tw why` answer to judge yet. Run `tw why` first.";

struct VerdictCounts {
    std::uint32_t right = 0;
    std::uint32_t partly = 0;
    std::uint32_t wrong = 0;
};

}  // namespace

// The pointers refer to the caller's rows, so the result must not outlive them or be used after
// that storage is reallocated.
std::vector<const db::WhyLogRow*> judged_rows(std::span<const db::WhyLogRow> rows) {
    std::vector<const db::WhyLogRow*> out;
    for (const auto& row : rows) {
        if (row.verdict) out.push_back(&row);
    }
    return out;
}

// Absent notes and verdicts are written as null, not left out, so each object has the same seven
// keys.
nlohmann::json feedback_export_json(std::span<const db::WhyLogRow> rows) {
    auto out = nlohmann::json::array();
    for (const auto& row : rows) {
        // nlohmann's default object is a sorted map, so the keys come out in byte order.
        nlohmann::json obj = nlohmann::json::object();
        obj["asked_at"] = row.ts;
        // Set to an array before the loop so that an answer without titles exports as [] and not
        // as null.
        obj["explanations"] = nlohmann::json::array();
        for (const auto& title : row.titles) obj["explanations"].push_back(title);
        obj["note"] = row.note ? nlohmann::json(*row.note) : nlohmann::json(nullptr);
        obj["verdict"] = row.verdict ? nlohmann::json(*row.verdict) : nlohmann::json(nullptr);
        obj["version"] = row.version;
        obj["window_from"] = row.from_ts;
        obj["window_to"] = row.to_ts;
        out.push_back(std::move(obj));
    }
    return out;
}

std::string feedback_export_text(std::span<const db::WhyLogRow> rows) {
    // Notes and titles come from outside; a stray byte must not lose the whole export.
    return escape_remaining_controls(
        feedback_export_json(rows).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Groups verdicts by the cause id worked out from each answer's titles, so differently worded
// answers with the same id share a row. The first line counts all answers, judged or not; the
// table holds judged ones only.
std::string feedback_summary_text(std::span<const db::WhyLogRow> rows) {
    const auto judged = judged_rows(rows);
    std::string out = fmt::format("Explanations given: {}. Judged by you: {}.\n", rows.size(), judged.size());
    if (judged.empty()) {
        out += "After a `tw why`, run `tw feedback right`, `partly` or `wrong` to start building "
               "this up.\n";
        return out;
    }
    std::map<std::string, VerdictCounts> by_cause;  // std::string compares bytewise
    for (const db::WhyLogRow* row : judged) {
        // The first verdict for an id creates its entry with all three counts at zero.
        VerdictCounts& c = by_cause[std::string(cause_id_text(cause_id_of_answer(row->titles)))];
        // Reading the verdict needs no check because judged_rows kept only rows that have one. Any
        // stored word other than "right" or "partly" is counted as wrong.
        if (*row->verdict == "right") {
            ++c.right;
        } else if (*row->verdict == "partly") {
            ++c.partly;
        } else {
            ++c.wrong;
        }
    }
    // The column widths here must match those in the row format below, or the headings drift off
    // their numbers.
    out += fmt::format("\n{:<16} {:>6} {:>7} {:>6}\n", "TOP EXPLANATION", "right", "partly", "wrong");
    for (const auto& [id, c] : by_cause) {
        out += fmt::format("{:<16} {:>6} {:>7} {:>6}\n", id, c.right, c.partly, c.wrong);
    }
    out += "\nA cause that is often wrong needs its threshold tuned. `tw feedback --export` prints "
           "everything as JSON.\n";
    return out;
}

// "RIGHT" is accepted and returned as "right", the spelling the summary compares against. The
// refusal quotes the lower-cased word, not the one typed.
std::expected<std::string, std::string> verdict_of(std::string_view verdict) {
    std::string v = unicode::lower(verdict);
    if (v == "right" || v == "partly" || v == "wrong") return v;
    return std::unexpected(fmt::format("'{}' isn't right, partly or wrong", v));
}

std::optional<std::string> note_of(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    // This view points into the caller's note, hence the copy into a new string on return.
    std::string_view trimmed = unicode::trim(*note);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Only the first title is quoted, even when the answer gave several.
std::string feedback_recorded_text(const db::WhyLogRow& row, std::string_view verdict) {
    const std::string_view about =
        row.titles.empty() ? std::string_view("no clear cause") : std::string_view(row.titles.front());
    return fmt::format("Recorded: the answer about {} was {}.\n", about, verdict) +
           "Thanks. This stays on your machine. See the totals with `tw feedback --summary`.\n";
}

// Checks for a missing database before opening it, so that case gets its own words and not an open
// error. With a database, an export returns first, then the summary is printed if it is due, and a
// verdict is stored last.
std::expected<void, std::string> cmd_feedback(const std::filesystem::path& db_path, const command::Feedback& c) {
    if (no_database_at(db_path)) {
        // The export stays JSON for whoever reads it: no answers. The words go beside it.
        if (c.export_) {
            print_out("[]\n");
            print_err(no_database_text(db_path));
            return {};
        }
        if (c.verdict) {
            // A misspelt verdict is refused as such even without a database; a valid one gets the
            // "no answer to judge" error further down.
            if (auto v = verdict_of(*c.verdict); !v) return std::unexpected(v.error());
        }
        print_out(no_database_text(db_path));
        if (c.verdict) return std::unexpected(std::string(no_answer_text));
        return {};
    }
    auto conn = db::open_named(db_path);
    if (!conn) return std::unexpected(conn.error());

    auto rows = db::why_log_rows(*conn);
    if (!rows) return std::unexpected(rows.error());

    if (c.export_) {
        print_out(feedback_export_text(*rows) + "\n");
        return {};
    }
    // Plain `tw feedback` shows the summary by default. When `--summary` comes with a verdict, the
    // totals are from rows read before that verdict is stored.
    if (c.summary || !c.verdict) {
        print_cleaned(feedback_summary_text(*rows));
    }
    if (!c.verdict) return {};

    auto v = verdict_of(*c.verdict);
    if (!v) return std::unexpected(v.error());

    const std::optional<std::string> kept_note = note_of(c.note);
    // The result has two layers: an error means the database call failed, while an empty optional
    // means there was no answer to attach the verdict to.
    auto row = db::set_last_verdict(*conn, *v, kept_note);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(no_answer_text));

    // The title quoted comes from the database.
    print_cleaned(feedback_recorded_text(**row, *v));
    return {};
}

}  // namespace tw::cli
