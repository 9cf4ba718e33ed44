#include "fix_history.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tw/files.h"
#include "tw/overloaded.h"
#include "tw/text.h"

namespace tw::fix {

namespace fs = std::filesystem;

namespace {

// Keeps the members in the order written, which the file's form fixes.
using Json = nlohmann::ordered_json;

constexpr std::string_view file_name = "fixes.json";

// Deeper than any history nests; refused, so that a damaged file cannot make the reader build
// an unbounded tree.
constexpr int max_depth = 64;

// Earlier versions recorded each process's priority class instead of its nice value; the only
// class they recorded was the normal one, nice 0.
constexpr std::uint32_t earlier_normal_class = 32;

// The power schemes that earlier versions recorded, with the profile each stood for.
struct EarlierScheme {
    std::string_view id;
    std::string_view profile;
};
constexpr std::array<EarlierScheme, 3> earlier_schemes{{
    {"a1841308-3541-4fab-bc81-f71556f20b4a", "power-saver"},
    {"381b4222-f694-41f0-9685-ff5bb260df2e", "balanced"},
    {"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "performance"},
}};

}  // namespace

std::string_view kind_name(const Action& action) {
    return std::visit(Overloaded{
                          [](const Priority&) { return std::string_view("Priority"); },
                          [](const PowerPlan&) { return std::string_view("PowerPlan"); },
                          [](const Startup&) { return std::string_view("Startup"); },
                      },
                      action);
}

fs::path history_path(const fs::path& db_path) {
    const fs::path name = db_path.filename();
    if (name.empty() || name == "." || name == "..") return db_path / file_name;
    fs::path p = db_path;
    p.replace_filename(file_name);
    return p;
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

// The double that prints as the float's own shortest form, so the file holds "0.1" for 0.1f.
double float_number(float v) {
    if (!std::isfinite(v)) return 0.0;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

double double_number(double v) { return std::isfinite(v) ? v : 0.0; }

template <class F>
Json pairs_json(const std::vector<std::pair<std::string, F>>& list) {
    Json out = Json::array();
    for (const auto& [name, value] : list) {
        if constexpr (std::is_same_v<F, float>) out.push_back(Json::array({name, float_number(value)}));
        else out.push_back(Json::array({name, double_number(value)}));
    }
    return out;
}

Json measure_json(const Measure& m) {
    Json out = Json::object();
    out["cpu_pct"] = float_number(m.cpu_pct);
    out["freq_pct"] = m.freq_pct ? Json(float_number(*m.freq_pct)) : Json(nullptr);
    out["top"] = pairs_json(m.top);
    out["mem_pct"] = float_number(m.mem_pct);
    out["top_mem"] = pairs_json(m.top_mem);
    return out;
}

Json action_json(const Action& action) {
    Json out = Json::object();
    out["kind"] = kind_name(action);
    std::visit(Overloaded{
                   [&](const Priority& a) {
                       out["name"] = a.name;
                       Json pids = Json::array();
                       for (const auto& [pid, nice] : a.pids) pids.push_back(Json::array({pid, nice}));
                       out["nice_before"] = std::move(pids);
                   },
                   [&](const PowerPlan& a) {
                       out["old_profile"] = a.old_profile;
                       out["new_profile"] = a.new_profile;
                   },
                   [&](const Startup& a) { out["name"] = a.name; },
               },
               action);
    return out;
}

Json batch_json(const Batch& b) {
    Json actions = Json::array();
    for (const Action& a : b.actions) actions.push_back(action_json(a));
    Json out = Json::object();
    out["ts"] = b.ts;
    out["actions"] = std::move(actions);
    out["before"] = measure_json(b.before);
    out["after"] = b.after ? measure_json(*b.after) : Json(nullptr);
    return out;
}

}  // namespace

std::string encode_batches(std::span<const Batch> batches) {
    Json out = Json::array();
    for (const Batch& b : batches) out.push_back(batch_json(b));
    // A name that is not valid UTF-8 is written with U+FFFD, so the file stays readable.
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

// ---- Reading ------------------------------------------------------------------------------------

namespace {

// Raised inside the reading for anything that is not a history; caught in decode_batches.
struct NotAHistory {};

// Parses the whole text, refusing a member name twice in one object and deep nesting.
Json parse_strictly(std::string_view text) {
    std::vector<std::set<std::string>> open;  // the member names of each object being read
    const auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= max_depth) throw NotAHistory{};
        if (event == Event::object_start) open.emplace_back();
        if (event == Event::object_end) open.pop_back();
        if (event == Event::key && !open.back().insert(parsed.get<std::string>()).second) throw NotAHistory{};
        return true;
    };
    return Json::parse(text.begin(), text.end(), check, true, false);
}

const Json& expect(const Json& v, bool ok) {
    if (!ok) throw NotAHistory{};
    return v;
}

const Json* find(const Json& obj, std::string_view name) {
    const auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

const Json& at(const Json& obj, std::string_view name) {
    const Json* v = find(obj, name);
    if (v == nullptr) throw NotAHistory{};
    return *v;
}

std::int64_t to_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw NotAHistory{};
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    throw NotAHistory{};
}

std::uint32_t to_u32(const Json& v) {
    const std::int64_t n = to_i64(v);  // "-0" is 0
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) throw NotAHistory{};
    return static_cast<std::uint32_t>(n);
}

int to_nice(const Json& v) {
    const std::int64_t n = to_i64(v);
    if (n < -20 || n > 19) throw NotAHistory{};
    return static_cast<int>(n);
}

// A float field from its double. Every float written in its shortest form comes back, also the
// few whose nearest double rounds to the neighbouring float (7.038531e-26): of the float and its
// two neighbours, the one whose shortest form reads as this very double is the one written.
float to_float(const Json& v) {
    const double d = expect(v, v.is_number()).get<double>();
    // From FLT_MAX and half its last place on, a double rounds to infinity as a float.
    constexpr double overflow = 0x1.ffffffp127;
    if (std::abs(d) >= overflow)
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    const auto f = static_cast<float>(d);
    for (const float c : {f, std::nextafter(f, -std::numeric_limits<float>::infinity()),
                          std::nextafter(f, std::numeric_limits<float>::infinity())}) {
        if (std::isfinite(c) && float_number(c) == d) return c;
    }
    return f;
}

double to_double(const Json& v) { return expect(v, v.is_number()).get<double>(); }

std::string to_string(const Json& v) { return expect(v, v.is_string()).get<std::string>(); }

const Json& to_pair(const Json& v) { return expect(v, v.is_array() && v.size() == 2); }

template <class F>
std::vector<std::pair<std::string, F>> to_pairs(const Json& v) {
    std::vector<std::pair<std::string, F>> out;
    for (const Json& item : expect(v, v.is_array())) {
        const Json& pair = to_pair(item);
        if constexpr (std::is_same_v<F, float>) out.emplace_back(to_string(pair[0]), to_float(pair[1]));
        else out.emplace_back(to_string(pair[0]), to_double(pair[1]));
    }
    return out;
}

Measure to_measure(const Json& v) {
    expect(v, v.is_object());
    Measure out;
    out.cpu_pct = to_float(at(v, "cpu_pct"));
    if (const Json* f = find(v, "freq_pct"); f != nullptr && !f->is_null()) out.freq_pct = to_float(*f);
    out.top = to_pairs<float>(at(v, "top"));
    if (const Json* m = find(v, "mem_pct")) out.mem_pct = to_float(*m);
    if (const Json* m = find(v, "top_mem")) out.top_mem = to_pairs<double>(*m);
    return out;
}

// "nice_before" as written now, or "pids" with the priority class of earlier versions.
std::vector<PidNice> to_pids(const Json& action) {
    const Json* now = find(action, "nice_before");
    const Json* earlier = find(action, "pids");
    if ((now == nullptr) == (earlier == nullptr)) throw NotAHistory{};
    std::vector<PidNice> out;
    for (const Json& item : expect(now ? *now : *earlier, (now ? *now : *earlier).is_array())) {
        const Json& pair = to_pair(item);
        const std::uint32_t pid = to_u32(pair[0]);
        if (now != nullptr) {
            out.emplace_back(pid, to_nice(pair[1]));
        } else {
            if (to_u32(pair[1]) != earlier_normal_class) throw NotAHistory{};
            out.emplace_back(pid, 0);
        }
    }
    return out;
}

std::string profile_of_scheme(const Json& id) {
    const std::string s = to_string(id);
    for (const auto& e : earlier_schemes) {
        if (iequals_ascii(e.id, s)) return std::string(e.profile);
    }
    throw NotAHistory{};
}

// Profiles as written now, or the four scheme members of earlier versions.
PowerPlan to_power_plan(const Json& action) {
    if (find(action, "old_profile") != nullptr || find(action, "new_profile") != nullptr) {
        return PowerPlan{to_string(at(action, "old_profile")), to_string(at(action, "new_profile"))};
    }
    to_string(at(action, "old_name"));
    to_string(at(action, "new_name"));
    return PowerPlan{profile_of_scheme(at(action, "old_guid")), profile_of_scheme(at(action, "new_guid"))};
}

Action to_action(const Json& v) {
    expect(v, v.is_object());
    const std::string kind = to_string(at(v, "kind"));
    if (kind == "Priority") return Priority{to_string(at(v, "name")), to_pids(v)};
    if (kind == "PowerPlan") return to_power_plan(v);
    if (kind == "Startup") return Startup{to_string(at(v, "name"))};
    throw NotAHistory{};
}

Batch to_batch(const Json& v) {
    expect(v, v.is_object());
    Batch b;
    b.ts = to_i64(at(v, "ts"));
    const Json& actions = at(v, "actions");
    for (const Json& a : expect(actions, actions.is_array())) b.actions.push_back(to_action(a));
    b.before = to_measure(at(v, "before"));
    if (const Json* a = find(v, "after"); a != nullptr && !a->is_null()) b.after = to_measure(*a);
    return b;
}

}  // namespace

std::optional<std::vector<Batch>> decode_batches(std::string_view text) {
    // The parser would skip a byte-order mark silently; the file never has one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        const Json top = parse_strictly(text);
        std::vector<Batch> out;
        for (const Json& b : expect(top, top.is_array())) out.push_back(to_batch(b));
        return out;
    } catch (const NotAHistory&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::expected<std::vector<Batch>, LoadFailure> load_batches(const fs::path& db_path) {
    const fs::path path = history_path(db_path);
    auto damaged = [&](std::string_view why) {
        return std::unexpected(
            LoadFailure{true, fmt::format("{} can't be read as a fix history: {}", path.string(), why)});
    };
    auto refused = [&](int err) {
        return std::unexpected(LoadFailure{false, fmt::format("can't read {}: {}", path.string(), os_error_text(err))});
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<Batch>{};
        return refused(errno);
    }
    if (!S_ISREG(st.st_mode)) return damaged("it is not a plain file");
    if (static_cast<std::uintmax_t>(st.st_size) > max_history_bytes) {
        return damaged(fmt::format("it is larger than {}", max_history_text));
    }
    const auto text = files::read_file(path);
    if (!text)
        return text.error() == EINVAL || text.error() == EISDIR ? damaged("it is not a plain file")
                                                                : refused(text.error());
    if (text->size() > max_history_bytes) return damaged(fmt::format("it is larger than {}", max_history_text));
    auto batches = decode_batches(*text);
    if (!batches) return damaged("it is cut short or damaged");
    return std::move(*batches);
}

std::expected<fs::path, std::string> keep_aside(const fs::path& db_path) {
    const fs::path path = history_path(db_path);
    for (int n = 1; n <= 1000; ++n) {
        fs::path aside = path;
        aside += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable.{}", n);
        // Never over an earlier one, also when another run picks the same name meanwhile.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        return std::unexpected(
            fmt::format("can't move {} to {}: {}", path.string(), aside.string(), os_error_text(errno)));
    }
    return std::unexpected(fmt::format("can't move {} aside: every name for it is taken", path.string()));
}

std::expected<void, std::string> save_batches(const fs::path& db_path, std::span<const Batch> batches) {
    const std::string text = encode_batches(batches);
    const fs::path path = history_path(db_path);
    auto fail = [&](int err) {
        return std::unexpected(fmt::format("can't write {}: {}", path.string(), os_error_text(err)));
    };
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
        if (auto made = files::create_private_folders(folder); !made) return fail(made.error());
    }
    if (auto w = files::write_file_atomically(path, text, 0600); !w) return fail(w.error());
    return {};
}

}  // namespace tw::fix
