#include "fix_history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "output.h"
#include "tw/files.h"
#include "tw/overloaded.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::fix {

namespace fs = std::filesystem;

std::string_view kind_name(const Action& action) {
    static constexpr std::string_view names[] = {"Priority", "MemPriority", "PowerPlan", "Startup"};
    return names[action.index()];
}

fs::path history_path(const fs::path& db_path) {
    const fs::path name = db_path.filename();
    if (name.empty() || name == "." || name == "..") return db_path / "fixes.json";
    fs::path p = db_path;
    p.replace_filename("fixes.json");
    return p;
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

// A value to write: a scalar already in its JSON form, an array or an object.
struct Out {
    enum class Type { scalar, array, object };
    Type type = Type::scalar;
    std::string text;
    std::vector<Out> items;
    std::vector<std::pair<std::string_view, Out>> members;

    static Out scalar(std::string t) { return Out{Type::scalar, std::move(t), {}, {}}; }
    static Out array(std::vector<Out> v) { return Out{Type::array, {}, std::move(v), {}}; }
    static Out object(std::vector<std::pair<std::string_view, Out>> m) {
        return Out{Type::object, {}, {}, std::move(m)};
    }
};

std::string json_string(std::string_view raw) {
    // A name that is not valid UTF-8 would make the whole file unreadable next time.
    const std::string s = unicode::valid_utf8(raw);
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

// The shortest digits that read back as the same value at its own width, laid out as a plain
// decimal with a point ("41.0", "0.0000001", "340282350000000000000000000000000000000.0").
template <class F>
std::string float_text(F v) {
    if (!std::isfinite(v)) return "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-d.ddde+XX"
    const auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    std::string out;
    if (mantissa.starts_with('-')) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const long point = exponent + 1;  // digits before the decimal point
    const long n = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

Out string_out(std::string_view s) { return Out::scalar(json_string(s)); }

template <class T>
Out int_out(T v) {
    return Out::scalar(fmt::format("{}", v));
}

template <class F>
Out pairs_out(const std::vector<std::pair<std::string, F>>& list) {
    std::vector<Out> items;
    items.reserve(list.size());
    for (const auto& [name, value] : list)
        items.push_back(Out::array({string_out(name), Out::scalar(float_text(value))}));
    return Out::array(std::move(items));
}

Out pids_out(const std::vector<PidValue>& pids) {
    std::vector<Out> items;
    items.reserve(pids.size());
    for (const auto& [pid, old] : pids) items.push_back(Out::array({int_out(pid), int_out(old)}));
    return Out::array(std::move(items));
}

Out measure_out(const Measure& m) {
    return Out::object({
        {"cpu_pct", Out::scalar(float_text(m.cpu_pct))},
        {"freq_pct", m.freq_pct ? Out::scalar(float_text(*m.freq_pct)) : Out::scalar("null")},
        {"top", pairs_out(m.top)},
        {"mem_pct", Out::scalar(float_text(m.mem_pct))},
        {"top_mem", pairs_out(m.top_mem)},
    });
}

Out action_out(const Action& action) {
    std::vector<std::pair<std::string_view, Out>> members{{"kind", string_out(kind_name(action))}};
    const auto name_and_pids = [&](const std::string& name, const std::vector<PidValue>& pids) {
        members.emplace_back("name", string_out(name));
        members.emplace_back("pids", pids_out(pids));
    };
    std::visit(Overloaded{
                   [&](const Priority& a) { name_and_pids(a.name, a.pids); },
                   [&](const MemPriority& a) { name_and_pids(a.name, a.pids); },
                   [&](const PowerPlan& a) {
                       members.emplace_back("old_guid", string_out(a.old_guid));
                       members.emplace_back("old_name", string_out(a.old_name));
                       members.emplace_back("new_guid", string_out(a.new_guid));
                       members.emplace_back("new_name", string_out(a.new_name));
                   },
                   [&](const Startup& a) { members.emplace_back("name", string_out(a.name)); },
               },
               action);
    return Out::object(std::move(members));
}

Out batch_out(const Batch& b) {
    std::vector<Out> actions;
    actions.reserve(b.actions.size());
    for (const Action& a : b.actions) actions.push_back(action_out(a));
    return Out::object({
        {"ts", int_out(b.ts)},
        {"actions", Out::array(std::move(actions))},
        {"before", measure_out(b.before)},
        {"after", b.after ? measure_out(*b.after) : Out::scalar("null")},
    });
}

void print(const Out& v, std::size_t depth, std::string& out) {
    auto indent = [&](std::size_t d) { out.append(2 * d, ' '); };
    switch (v.type) {
        case Out::Type::scalar: out += v.text; return;
        case Out::Type::array:
            if (v.items.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                indent(depth + 1);
                print(v.items[i], depth + 1, out);
                out += i + 1 < v.items.size() ? ",\n" : "\n";
            }
            indent(depth);
            out += ']';
            return;
        case Out::Type::object:
            if (v.members.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                indent(depth + 1);
                out += json_string(v.members[i].first);
                out += ": ";
                print(v.members[i].second, depth + 1, out);
                out += i + 1 < v.members.size() ? ",\n" : "\n";
            }
            indent(depth);
            out += '}';
            return;
    }
}

}  // namespace

std::string encode_batches(std::span<const Batch> batches) {
    std::vector<Out> items;
    items.reserve(batches.size());
    for (const Batch& b : batches) items.push_back(batch_out(b));
    std::string out;
    print(Out::array(std::move(items)), 0, out);
    return out;
}

// ---- Reading ------------------------------------------------------------------------------------

namespace {

// A parsed JSON value. Numbers keep their own text, so each field reads it at its own width.
struct Node {
    enum class Type { null, boolean, negative, non_negative, fraction, string, array, object };
    Type type = Type::null;
    std::int64_t negative = 0;
    std::uint64_t non_negative = 0;
    std::string text;  // a string's value, or a fraction's own digits
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};

// Builds the Node tree from the parser's events. Deeper nesting than any history has is refused,
// so a hostile file cannot exhaust the stack.
class TreeBuilder {
public:
    using json = nlohmann::json;
    static constexpr std::size_t max_depth = 64;

    Node root;

    bool null() { return add(Node{}) != nullptr; }
    bool boolean(bool) { return add(node(Node::Type::boolean)) != nullptr; }
    bool number_integer(json::number_integer_t v) {
        Node n = node(Node::Type::negative);
        n.negative = v;
        return add(std::move(n)) != nullptr;
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n = node(Node::Type::non_negative);
        n.non_negative = v;
        return add(std::move(n)) != nullptr;
    }
    bool number_float(json::number_float_t, const json::string_t& s) {
        Node n = node(Node::Type::fraction);
        n.text = s;
        return add(std::move(n)) != nullptr;
    }
    bool string(json::string_t& s) {
        Node n = node(Node::Type::string);
        n.text = std::move(s);
        return add(std::move(n)) != nullptr;
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Node::Type::object); }
    bool key(json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Type::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static Node node(Node::Type type) {
        Node n;
        n.type = type;
        return n;
    }
    Node* add(Node n) {
        if (stack_.empty()) {
            if (have_root_) return nullptr;
            have_root_ = true;
            root = std::move(n);
            return &root;
        }
        Node* parent = stack_.back();
        if (parent->type == Node::Type::array) {
            parent->items.push_back(std::move(n));
            return &parent->items.back();
        }
        parent->members.emplace_back(std::move(key_), std::move(n));
        return &parent->members.back().second;
    }
    bool open(Node::Type type) {
        if (stack_.size() >= max_depth) return false;
        Node* n = add(node(type));
        if (n == nullptr) return false;
        stack_.push_back(n);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Node*> stack_;
    std::string key_;
    bool have_root_ = false;
};

// Raised inside the conversion for anything that is not a history; caught in decode_batches.
struct NotAHistory {};

const Node& expect(const Node& n, Node::Type type) {
    if (n.type != type) throw NotAHistory{};
    return n;
}

// An object's members by name; the same name twice is not a history.
class Members {
public:
    explicit Members(const Node& n) : n_(expect(n, Node::Type::object)) {
        std::vector<std::string_view> names;
        names.reserve(n_.members.size());
        for (const auto& m : n_.members) names.push_back(m.first);
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) throw NotAHistory{};
    }
    const Node* find(std::string_view name) const {
        for (const auto& m : n_.members) {
            if (m.first == name) return &m.second;
        }
        return nullptr;
    }
    const Node& at(std::string_view name) const {
        const Node* v = find(name);
        if (v == nullptr) throw NotAHistory{};
        return *v;
    }

private:
    const Node& n_;
};

std::int64_t to_i64(const Node& n) {
    if (n.type == Node::Type::negative) return n.negative;
    if (n.type == Node::Type::non_negative &&
        n.non_negative <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n.non_negative);
    }
    throw NotAHistory{};
}

std::uint32_t to_u32(const Node& n) {
    if (n.type == Node::Type::negative && n.negative == 0) return 0;  // "-0"
    if (n.type == Node::Type::non_negative && n.non_negative <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(n.non_negative);
    }
    throw NotAHistory{};
}

// Any JSON number, read at the field's own width from its own digits.
template <class F>
F to_float(const Node& n) {
    switch (n.type) {
        case Node::Type::negative: return static_cast<F>(n.negative);
        case Node::Type::non_negative: return static_cast<F>(n.non_negative);
        case Node::Type::fraction: break;
        default: throw NotAHistory{};
    }
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    F v{};
    auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc() && r.ptr == last) return v;
    if constexpr (std::is_same_v<F, float>) {
        // Beyond the float range: infinity or zero, as the wider reading rounds it.
        double d{};
        r = std::from_chars(first, last, d);
        if (r.ec == std::errc() && r.ptr == last) {
            constexpr double lim = std::numeric_limits<float>::max();
            if (d > lim) return std::numeric_limits<float>::infinity();
            if (d < -lim) return -std::numeric_limits<float>::infinity();
            return static_cast<float>(d);
        }
    }
    throw NotAHistory{};
}

std::string to_string(const Node& n) { return expect(n, Node::Type::string).text; }

template <class F>
std::vector<std::pair<std::string, F>> to_pairs(const Node& n) {
    std::vector<std::pair<std::string, F>> out;
    for (const Node& item : expect(n, Node::Type::array).items) {
        const auto& pair = expect(item, Node::Type::array).items;
        if (pair.size() != 2) throw NotAHistory{};
        out.emplace_back(to_string(pair[0]), to_float<F>(pair[1]));
    }
    return out;
}

std::vector<PidValue> to_pids(const Node& n) {
    std::vector<PidValue> out;
    for (const Node& item : expect(n, Node::Type::array).items) {
        const auto& pair = expect(item, Node::Type::array).items;
        if (pair.size() != 2) throw NotAHistory{};
        out.emplace_back(to_u32(pair[0]), to_u32(pair[1]));
    }
    return out;
}

Measure to_measure(const Node& n) {
    const Members m(n);
    Measure out;
    out.cpu_pct = to_float<float>(m.at("cpu_pct"));
    if (const Node* f = m.find("freq_pct"); f != nullptr && f->type != Node::Type::null)
        out.freq_pct = to_float<float>(*f);
    out.top = to_pairs<float>(m.at("top"));
    if (const Node* v = m.find("mem_pct")) out.mem_pct = to_float<float>(*v);
    if (const Node* v = m.find("top_mem")) out.top_mem = to_pairs<double>(*v);
    return out;
}

Action to_action(const Node& n) {
    const Members m(n);
    const std::string kind = to_string(m.at("kind"));
    if (kind == "Priority") return Priority{to_string(m.at("name")), to_pids(m.at("pids"))};
    if (kind == "MemPriority") return MemPriority{to_string(m.at("name")), to_pids(m.at("pids"))};
    if (kind == "PowerPlan") {
        return PowerPlan{to_string(m.at("old_guid")), to_string(m.at("old_name")), to_string(m.at("new_guid")),
                         to_string(m.at("new_name"))};
    }
    if (kind == "Startup") return Startup{to_string(m.at("name"))};
    throw NotAHistory{};
}

Batch to_batch(const Node& n) {
    const Members m(n);
    Batch b;
    b.ts = to_i64(m.at("ts"));
    for (const Node& a : expect(m.at("actions"), Node::Type::array).items) b.actions.push_back(to_action(a));
    b.before = to_measure(m.at("before"));
    if (const Node* a = m.find("after"); a != nullptr && a->type != Node::Type::null) b.after = to_measure(*a);
    return b;
}

}  // namespace

std::optional<std::vector<Batch>> decode_batches(std::string_view text) {
    // The parser would skip a byte-order mark silently; the file never has one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        TreeBuilder tree;
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &tree, nlohmann::json::input_format_t::json, true,
                                       false)) {
            return std::nullopt;
        }
        std::vector<Batch> out;
        for (const Node& b : expect(tree.root, Node::Type::array).items) out.push_back(to_batch(b));
        return out;
    } catch (const NotAHistory&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<Batch> load_batches(const fs::path& db_path) {
    const auto text = files::read_file(history_path(db_path));
    if (!text) return {};
    auto batches = decode_batches(*text);
    return batches ? std::move(*batches) : std::vector<Batch>{};
}

namespace {

// A history file that is there but holds no readable history is moved aside, never written over.
std::expected<void, int> keep_unreadable_aside(const fs::path& path) {
    const auto text = files::read_file(path);
    if (!text && text.error() == ENOENT) return {};
    if (text && decode_batches(*text)) return {};
    fs::path aside = path;
    aside += ".unreadable";
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(errno);
    cli::print_err(
        fmt::format("tw: {} could not be read as a fix history; kept it as {}\n", path.string(), aside.string()));
    return {};
}

}  // namespace

std::expected<void, std::string> save_batches(const fs::path& db_path, std::span<const Batch> batches) {
    const std::string text = encode_batches(batches);
    const fs::path path = history_path(db_path);
    auto fail = [&](int err) {
        return std::unexpected(fmt::format("can't write {}: {}", path.string(), os_error_text(err)));
    };
    if (auto kept = keep_unreadable_aside(path); !kept) return fail(kept.error());
    if (auto w = files::write_file_atomically(path, text, 0600); !w) return fail(w.error());
    return {};
}

}  // namespace tw::fix
