#pragma once
// The network side of `tw update`: where releases live, one HTTPS GET with our own headers,
// proxy choice and time limit, the release information, asset downloads and the checksums.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::update {

// Where the code host serves the release information and the downloads. Fixed at build time;
// only a build made for the tests lets the environment change the hosts and add a CA.
struct Endpoints {
    // Hosts may carry a port: "127.0.0.1:8443".
    std::string api_host;
    std::string download_host;
    std::string repository;  // "{owner}/{repo}"
    // Trusted beside the system's CAs.
    std::optional<std::filesystem::path> extra_ca_file;

    static Endpoints built_in();
    // built_in(), or in a test build TW_TEST_API_HOST, TW_TEST_DOWNLOAD_HOST and TW_TEST_CA_FILE
    // where they are set.
    static Endpoints for_this_build();
};

// https://{api host}/repos/{owner}/{repo}/releases/latest
std::string release_info_url(const Endpoints& e);
// https://{download host}/{owner}/{repo}/releases/download/
std::string download_prefix(const Endpoints& e);

inline constexpr std::size_t release_info_limit = 10 * 1024 * 1024;
inline constexpr std::size_t download_limit = 64 * 1024 * 1024;
// Objects and arrays inside one another in the release information; a release has four.
inline constexpr std::size_t release_nesting_limit = 64;

// ---- Proxy --------------------------------------------------------------------------------------

// The values of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, NO_PROXY
// and no_proxy that are set (an empty value is set).
using ProxyEnv = std::map<std::string, std::string, std::less<>>;
ProxyEnv proxy_env_of_process();

struct ProxyChoice {
    std::string proxy;     // "" goes direct
    std::string no_proxy;  // hosts reached directly, as NO_PROXY lists them
    friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// The first of the six proxy variables, in the order above, that holds a usable proxy address
// (a proxy scheme, or none for http, and a host); NO_PROXY, or no_proxy when NO_PROXY is unset.
ProxyChoice choose_proxy(const ProxyEnv& env);

// ---- HTTP ---------------------------------------------------------------------------------------

struct HttpSettings {
    std::optional<std::filesystem::path> extra_ca_file;
    ProxyChoice proxy;
    std::chrono::milliseconds time_limit{60'000};  // the whole request, redirects and body included
};

struct Response {
    long status = 0;
    std::string body;
};

struct HttpError {
    std::string text;
    std::optional<long> status;   // for an answer of 400 or above
    bool body_too_large = false;  // the body was cut off at the limit: a reading error
};

// GET with User-Agent "tw/{version}" and Accept "application/vnd.github+json", redirects
// followed (at most 10, https only), a status of 400 or above an error carrying it, a body over
// `body_limit` bytes an error. Each call has a client and connections of its own.
std::expected<Response, HttpError> http_get(const std::string& url, std::size_t body_limit, const HttpSettings& s);

// An asset's bytes. Addresses outside the download prefix are refused before any request, and so
// are those with a "." or ".." segment after it (percent-escaped ones too): resolving those would
// lead elsewhere than the prefix says. The address is requested exactly as it was checked.
std::expected<std::string, std::string> download(const std::string& url, const Endpoints& e, const HttpSettings& s);

// "refusing to download from an unexpected address: {}", the address made safe to show.
std::string refusal(std::string_view url);

// ---- Release information ------------------------------------------------------------------------

struct Asset {
    std::string name;
    std::string browser_download_url;
};

struct Release {
    std::string tag_name;
    std::vector<Asset> assets;
};

// The JSON object of the latest release: the members above, exactly named, each once and of its
// type; every other member is ignored, and nesting deeper than release_nesting_limit is refused.
// Only the members read are kept while parsing, so memory stays within a small multiple of the
// text's size.
std::expected<Release, std::string> read_release(std::string_view json);

// ---- Checksums ----------------------------------------------------------------------------------

// The first word of a checksum file, lower-cased, when it is 64 hexadecimal digits.
std::optional<std::string> parse_checksum_file(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tw::update
