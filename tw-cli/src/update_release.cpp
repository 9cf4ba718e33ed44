/*
 * Fetches release data over HTTPS and turns it into checked values: endpoints and URLs, the proxy
 * choice, the HTTP request, the release's JSON and the checksums. The proxy choice goes into
 * HttpSettings, which http_get applies to a fresh libcurl handle for each request. download puts
 * an address check in front of http_get, while the release information is fetched with http_get
 * directly and its body given to read_release. Failures come back as values with text meant for
 * the user, and server or address text put into them by http_get and refusal is made printable
 * first.
 */
#include "update_release.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tw/paths.h"
#include "tw/unicode.h"
#include "tw/version.h"
#include "update_settings.h"

namespace tw::update {

Endpoints Endpoints::built_in() {
    return Endpoints{
        .api_host = std::string(build_settings::api_host),
        .download_host = std::string(build_settings::download_host),
        .repository = std::string(build_settings::repository),
        .extra_ca_file = std::nullopt,
    };
}

// The overrides are compiled to a constant condition: with test_endpoints false the hosts and the
// CA list can't be changed from the environment.
Endpoints Endpoints::for_this_build() {
    Endpoints e = built_in();
    if constexpr (build_settings::test_endpoints) {
        if (auto v = env_value("TW_TEST_API_HOST")) e.api_host = *v;
        if (auto v = env_value("TW_TEST_DOWNLOAD_HOST")) e.download_host = *v;
        if (auto v = env_value("TW_TEST_CA_FILE")) e.extra_ca_file = *v;
    }
    return e;
}

std::string release_info_url(const Endpoints& e) {
    return fmt::format("https://{}/repos/{}/releases/latest", e.api_host, e.repository);
}

// The slash at the end matters to the prefix check in download: without it a sibling path such as
// ".../releases/download-x/" would match too.
std::string download_prefix(const Endpoints& e) {
    return fmt::format("https://{}/{}/releases/download/", e.download_host, e.repository);
}

// ---- Proxy --------------------------------------------------------------------------------------

namespace {

// In order of preference: choose_proxy takes the first of these that holds a usable address.
constexpr std::array<const char*, 6> proxy_variables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                        "https_proxy", "HTTP_PROXY", "http_proxy"};

// The address as libcurl should get it (scheme spelled out), or none when it names no proxy.
std::optional<std::string> usable_proxy(std::string_view value) {
    const std::string text(tw::unicode::trim(value));
    if (text.empty()) return std::nullopt;
    const std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // CURLU_NON_SUPPORT_SCHEME makes the parser accept schemes it doesn't know, leaving the
    // decision to the list of proxy schemes below.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = false;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        // `s` looks into libcurl's buffer, so the comparison has to be finished before curl_free
        // releases it.
        const std::string_view s(scheme);
        ok = (s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h") &&
             *host != '\0';
    }
    // Either pointer may still be null when its lookup failed or was never made; curl_free accepts
    // null.
    curl_free(scheme);
    curl_free(host);
    if (!ok) return std::nullopt;
    return full;
}

}  // namespace

// Takes a copy of the variables, so that choose_proxy works from a plain map and never touches the
// environment itself.
ProxyEnv proxy_env_of_process() {
    ProxyEnv env;
    for (const char* name : proxy_variables) {
        if (auto v = env_value(name)) env.emplace(name, *v);
    }
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        if (auto v = env_value(name)) env.emplace(name, *v);
    }
    return env;
}

ProxyChoice choose_proxy(const ProxyEnv& env) {
    ProxyChoice choice;
    for (const char* name : proxy_variables) {
        const auto it = env.find(name);
        if (it == env.end()) continue;
        if (auto p = usable_proxy(it->second)) {
            choice.proxy = std::move(*p);
            break;
        }
    }
    // Presence decides, not content: an empty NO_PROXY in the map still hides no_proxy.
    if (const auto it = env.find("NO_PROXY"); it != env.end()) {
        choice.no_proxy = it->second;
    } else if (const auto lower = env.find("no_proxy"); lower != env.end()) {
        choice.no_proxy = lower->second;
    }
    return choice;
}

// ---- HTTP ---------------------------------------------------------------------------------------

namespace {

// call_once makes simultaneous first callers wait until the set-up is done, so no thread goes on
// to make its handle too early.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What take_body gathers. `bytes` never grows past `limit`, and take_body's subtraction relies on
// that.
struct Body {
    std::string bytes;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // Compared with the room left, which can't wrap because bytes.size() is at most limit. With a
    // limit of 100 and 90 bytes held, 10 more fit exactly and 11 are refused whole.
    if (n > body->limit - body->bytes.size()) {
        // libcurl reports only a generic write error for a short count; this flag lets http_get
        // give the real reason.
        body->too_large = true;
        return 0;  // anything short of n ends the transfer
    }
    body->bytes.append(data, n);
    return n;
}

std::unexpected<HttpError> failed(std::string text, std::optional<long> status = std::nullopt, bool too_large = false) {
    HttpError e;
    e.text = std::move(text);
    e.status = status;
    e.body_too_large = too_large;
    return std::unexpected(std::move(e));
}

// Adds the extra CA to the store that already holds the system's CAs.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    // The pointer was set through CURLOPT_SSL_CTX_DATA and leads to the path inside the caller's
    // HttpSettings, which therefore has to live through the transfer.
    const auto* file = static_cast<const std::filesystem::path*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace

// One blocking GET with a handle of its own, so nothing carries over between requests. Success
// means a complete body of at most `body_limit` bytes with a 2xx status; everything else becomes
// an HttpError, with `status` set only when the server's status is the reason.
std::expected<Response, HttpError> http_get(const std::string& url, std::size_t body_limit, const HttpSettings& s) {
    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return failed("can't set up the HTTP client");
    // libcurl keeps a pointer to this list and doesn't copy it, so the list must stay alive until
    // the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Accept: application/vnd.github+json"), &curl_slist_free_all);
    if (!headers) return failed("can't set up the HTTP client");

    const std::string user_agent = fmt::format("tw/{}", tw::version);
    std::array<char, CURL_ERROR_SIZE> error{};
    Body body{.bytes = {}, .limit = body_limit, .too_large = false};
    CURL* h = easy.get();

    // Keeps the first failure of the option calls below, so they can be written without a check
    // after each one.
    CURLcode rc = CURLE_OK;
    const auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data()));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    // An http hop anywhere would let anyone on the way swap the archive and its checksum alike.
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    // What was checked is what is asked for: libcurl would otherwise resolve "../" itself.
    set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.time_limit.count())));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    // Set even when empty: libcurl then reads neither the proxy variables nor no_proxy itself.
    set(curl_easy_setopt(h, CURLOPT_PROXY, s.proxy.proxy.c_str()));
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, s.proxy.no_proxy.c_str()));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body));
    if (s.extra_ca_file) {
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca));
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*s.extra_ca_file));
    }
    // No request is sent unless every option was accepted. Otherwise a refused protocol or
    // redirect limit would go unnoticed.
    if (rc != CURLE_OK) {
        return failed(fmt::format("can't set up the HTTP client: {}", curl_easy_strerror(rc)));
    }

    rc = curl_easy_perform(h);
    // Stays 0 when no response arrived, for example after a failed connection.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An error status wins over a transfer error: a 404 whose page exceeds the limit is still
    // reported as 404, which cmd_update depends on. Other statuses outside 2xx count only if the
    // transfer itself succeeded; after too many redirects the status is a 3xx, but libcurl's own
    // text says more.
    if (status >= 400 || (rc == CURLE_OK && (status < 200 || status > 299))) {
        return failed(fmt::format("HTTP status {}", status), status);
    }
    // Has to come before the test of rc, which in this case holds only the write error that
    // take_body provoked.
    if (body.too_large) {
        return failed(fmt::format("the response is larger than {} bytes", body_limit), std::nullopt, true);
    }
    if (rc != CURLE_OK) {
        // The buffer has the details of this failure when libcurl wrote any; it can be empty, and
        // then the general text for the code serves.
        const std::string text = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
        return failed(tw::unicode::printable_utf8(text));
    }
    return Response{.status = status, .body = std::move(body.bytes)};
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a segment of the text, once its percent-escapes are decoded, is "." or "..". The client
// or the server would resolve it (%2e and %2F included, by servers that decode first).
bool has_dot_segment(std::string_view rest) {
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands. The bound lets an escape end
        // exactly at the end of the text: in "%2e", i + 2 is 2 and the size is 3.
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
    std::size_t at = 0;
    // `<=` also looks at the empty segment after a final separator, and substr allows a start
    // equal to the size. For "v1/%2e%2e/x" the decoded text is "v1/../x", whose second segment is
    // "..".
    while (at <= decoded.size()) {
        // find_first_of gives npos for the last segment; min turns that into the end of the text,
        // and `end + 1` then ends the loop.
        const std::size_t end = std::min(decoded.find_first_of("/?#", at), decoded.size());
        const std::string_view segment = std::string_view(decoded).substr(at, end - at);
        if (segment == "." || segment == "..") return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

// Also used by cmd_update when a version holds a path separator, so both refusals read alike. The
// address comes from the release data, so it is made printable before it is shown.
std::string refusal(std::string_view url) {
    return fmt::format("refusing to download from an unexpected address: {}", tw::unicode::printable_utf8(url));
}

std::expected<std::string, std::string> download(const std::string& url, const Endpoints& e, const HttpSettings& s) {
    const std::string prefix = download_prefix(e);
    // The prefix test comes first and guards the substr. The dot test is needed as well, because
    // an address can start with the right prefix and climb out of it with "..".
    if (!url.starts_with(prefix) || has_dot_segment(std::string_view(url).substr(prefix.size()))) {
        return std::unexpected(refusal(url));
    }
    auto got = http_get(url, download_limit, s);
    if (!got) return std::unexpected(fmt::format("download failed: {}", got.error().text));
    return std::move(got->body);
}

// ---- Release information ------------------------------------------------------------------------

namespace {

using nlohmann::json;

// The id is cut off only when "] " follows the opening bracket; any other text is returned
// unchanged.
std::string json_error_text(const std::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without the bracketed id.
    if (what.starts_with('[')) {
        if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// Reads the release object as the parser goes, keeping only the members we read: a DOM of the
// whole body would cost many times its size, and unbounded nesting would cost without limit.
// Problems are noted and reported after the parse, so that a body that is not JSON at all is
// reported as such.
class ReleaseReader {
public:
    using string_t = json::string_t;

    // The parser calls these handlers in document order. Returning true continues, and a wrong
    // type does too, so a syntax error later in the text is still found and takes precedence in
    // result().
    bool null() { return value(Kind::other); }
    bool boolean(bool) { return value(Kind::other); }
    bool number_integer(json::number_integer_t) { return value(Kind::other); }
    bool number_unsigned(json::number_unsigned_t) { return value(Kind::other); }
    bool number_float(json::number_float_t, const string_t&) { return value(Kind::other); }
    // The parser hands over its own buffer, so place() can move the text out and avoid a copy.
    bool string(string_t& s) { return value(Kind::string, &s); }
    bool binary(json::binary_t&) { return value(Kind::other); }
    bool start_object(std::size_t) { return open(Kind::object); }
    bool start_array(std::size_t) { return open(Kind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // A key comes only inside an open object, so the stack is never empty here. The name is
    // remembered in the frame because the value arrives in a later call.
    bool key(string_t& k) {
        Frame& f = stack_.back();
        f.key = std::move(k);
        const auto seen = member_bit(f.role, f.key);
        if (seen != 0) {
            // Only the first repeated member is reported, and only among those member_bit knows;
            // other members may repeat without effect.
            if ((f.seen & seen) != 0 && !duplicate_) duplicate_ = f.key;
            f.seen |= seen;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        stopped_ = json_error_text(e);
        return false;
    }

    // The order sets which problem is reported: a stopped parse before anything else, then
    // duplicates, the root's type, the tag, the assets list and last a bad asset. It moves the
    // release out, so it can be called for a result only once.
    std::expected<Release, std::string> result() {
        if (stopped_) return std::unexpected(*stopped_);
        if (duplicate_) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate_));
        if (!root_is_object_) return std::unexpected(std::string("expected a JSON object"));
        if (!tag_name_seen_) return std::unexpected(missing("tag_name"));
        if (tag_type_wrong_) return std::unexpected(wrong_type("tag_name", "a string"));
        if (!assets_seen_) return std::unexpected(missing("assets"));
        if (assets_type_wrong_) return std::unexpected(wrong_type("assets", "an array"));
        if (asset_error_) return std::unexpected(*asset_error_);
        return std::move(release_);
    }

private:
    enum class Kind { object, array, string, other };
    // What an open object or array means to the reader. Everything inside an `other` is `other`
    // too, so a "name" in some nested object is never taken for an asset's name.
    enum class Role { release, assets, asset, other };

    struct Frame {
        Role role;
        std::string key;          // the last member name seen in this object
        unsigned seen = 0;        // the members we read that were seen, one bit each
        unsigned wrong_type = 0;  // those of them whose value had the wrong type
        Asset asset;              // in an asset: the members read so far
    };
    // The bits have meaning only together with the role: 1 is `tag_name` in a release and `name`
    // in an asset. 0 marks a member that isn't read.
    static unsigned member_bit(Role role, std::string_view key) {
        if (role == Role::release) return key == "tag_name" ? 1U : key == "assets" ? 2U : 0U;
        if (role == Role::asset) return key == "name" ? 1U : key == "browser_download_url" ? 2U : 0U;
        return 0;
    }
    static std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }
    static std::string wrong_type(std::string_view name, std::string_view want) {
        return fmt::format("invalid type for `{}`: expected {}", name, want);
    }

    // The role a value takes from where it stands, noting the problems of a read member.
    Role place(Kind kind, string_t* text) {
        // Nothing is open yet, so this is the outermost value. If it isn't an object all its
        // contents get the role `other`, and result() reports the root.
        if (stack_.empty()) {
            root_is_object_ = kind == Kind::object;
            return root_is_object_ ? Role::release : Role::other;
        }
        Frame& parent = stack_.back();
        switch (parent.role) {
            case Role::release:
                if (parent.key == "tag_name") {
                    if (kind != Kind::string) tag_type_wrong_ = true;
                    else if (text != nullptr) release_.tag_name = std::move(*text);
                    // Set for a wrong type as well, so that result() says "invalid type" and not
                    // "missing field".
                    tag_name_seen_ = true;
                } else if (parent.key == "assets") {
                    assets_seen_ = true;
                    if (kind != Kind::array) assets_type_wrong_ = true;
                    else return Role::assets;
                }
                return Role::other;
            case Role::assets:
                if (kind == Kind::object) return Role::asset;
                if (!asset_error_) asset_error_ = "invalid type in `assets`: expected an object";
                return Role::other;
            case Role::asset: {
                const unsigned bit = member_bit(Role::asset, parent.key);
                if (bit == 0) return Role::other;
                // Only noted here; close() makes the error once the asset is complete, when
                // missing members are known too.
                if (kind != Kind::string) parent.wrong_type |= bit;
                else if (text != nullptr)
                    (bit == 1U ? parent.asset.name : parent.asset.browser_download_url) = std::move(*text);
                return Role::other;
            }
            case Role::other: return Role::other;
        }
        return Role::other;
    }

    bool value(Kind kind, string_t* text = nullptr) {
        place(kind, text);
        return true;
    }
    bool open(Kind kind) {
        // A bound on what a hostile body can make us hold, well past what a release has.
        if (stack_.size() >= release_nesting_limit) {
            stopped_ = fmt::format("the JSON nests deeper than {} levels", release_nesting_limit);
            return false;
        }
        // place() reads the parent from the top of the stack, so it must run before this frame is
        // pushed.
        const Role role = place(kind, nullptr);
        stack_.push_back(Frame{role, {}, 0, 0, {}});
        return true;
    }
    bool close() {
        // Taken off the stack before any early return, so that the parent is on top again for the
        // next key or value.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.role != Role::asset || asset_error_) return true;
        // Checked in a fixed order, so an asset with both members bad is reported for `name`
        // whatever their order in the JSON.
        for (const auto& [bit, name] : {std::pair{1U, "name"}, std::pair{2U, "browser_download_url"}}) {
            if ((f.seen & bit) == 0) asset_error_ = missing(name);
            else if ((f.wrong_type & bit) != 0) asset_error_ = wrong_type(name, "a string");
            if (asset_error_) return true;
        }
        // Once one asset is bad the release is refused, so the assets after it are not kept.
        release_.assets.push_back(std::move(f.asset));
        return true;
    }

    // The open objects and arrays, innermost last. Its size is the current nesting depth, which
    // open() keeps at release_nesting_limit or below.
    std::vector<Frame> stack_;
    Release release_;
    bool root_is_object_ = false;
    bool tag_name_seen_ = false;
    bool assets_seen_ = false;
    bool tag_type_wrong_ = false;
    bool assets_type_wrong_ = false;
    std::optional<std::string> duplicate_;
    std::optional<std::string> asset_error_;
    // Why the parse ended early: a syntax error or too much nesting. Once set, nothing else
    // gathered is used.
    std::optional<std::string> stopped_;
};

}  // namespace

std::expected<Release, std::string> read_release(std::string_view text) {
    ReleaseReader reader;
    try {
        // The last two arguments make text after the JSON value an error and don't allow comments.
        // The returned bool isn't needed, as a stopped parse has left its reason in the reader.
        json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return std::unexpected(json_error_text(e));
    }
    return reader.result();
}

// ---- Checksums ----------------------------------------------------------------------------------

namespace {

// The first run of characters that are not Unicode white space.
std::string_view first_word(std::string_view s) {
    // ICU's U8_NEXT works on unsigned bytes with 32-bit indexes, hence the casts.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    std::int32_t begin = -1;
    while (i < len) {
        // U8_NEXT moves `i` past the whole character, so its start is kept to cut the word before
        // a space of several bytes.
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(p, i, len, c);
        // U8_NEXT gives a negative value for ill-formed bytes; these count as part of a word.
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (begin < 0 && !space) begin = at;
        if (begin >= 0 && space) return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(at - begin));
    }
    // Empty or all-blank text gives an empty word, which parse_checksum_file refuses by its
    // length.
    if (begin < 0) return {};
    return s.substr(static_cast<std::size_t>(begin));
}

}  // namespace

// Takes the usual "digest, blanks, file name" line as well as a bare digest, because everything
// after the first word is ignored. The file name is not compared with the archive's.
std::optional<std::string> parse_checksum_file(std::string_view text) {
    const std::string word = tw::unicode::lower(first_word(text));
    // 32 bytes of SHA-256 are 64 hex digits. A shorter or longer digest is refused here and never
    // gets to the comparison.
    if (word.size() != 64) return std::nullopt;
    for (const char c : word) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return word;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        // Only a broken crypto library gets here; a digest that never matches keeps nothing installed.
        return std::string(64, '-');
    }
    std::string out;
    out.reserve(64);
    // Two digits for every byte, with a leading zero where needed: the byte 10 gives "0a". Lower
    // case matters, because cmd_update compares the texts exactly.
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

}  // namespace tw::update
