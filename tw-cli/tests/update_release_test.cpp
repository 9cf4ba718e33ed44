// Versions, checksums, the release information, the proxy choice, and HTTPS requests against the
// local release server.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release_server.h"
#include "update.h"
#include "update_release.h"

namespace {

using nlohmann::json;
using tw::test::ReleaseServer;
using tw::update::choose_proxy;
using tw::update::download;
using tw::update::Endpoints;
using tw::update::http_get;
using tw::update::HttpSettings;
using tw::update::ProxyChoice;
using tw::update::ProxyEnv;
using tw::update::Version;

TEST(UpdateVersion, ParsesThreeNumbersAndNothingElse) {
    const struct {
        const char* text;
        std::optional<Version> want;
    } cases[] = {
        {"0.6.0", Version{0, 6, 0}},
        {"v0.6.0", Version{0, 6, 0}},
        {"vv0.6.0", Version{0, 6, 0}},
        {" \t0.6.0\u3000", Version{0, 6, 0}},  // Unicode white space at both ends
        {"0.6.0-rc1", Version{0, 6, 0}},
        {"1.2.3+build.7", Version{1, 2, 3}},
        {"0.06.0", Version{0, 6, 0}},
        {"18446744073709551615.0.1", Version{18446744073709551615ULL, 0, 1}},
        {"18446744073709551616.0.1", std::nullopt},  // one past 64 bits
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1..3", std::nullopt},
        {"1.x.3", std::nullopt},
        {"V0.6.0", std::nullopt},
        {"release-1", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"", std::nullopt},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // text tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(tw::update::parse_version(c.text), c.want) << c.text;

    // Versions compare number by number from the left: 1 beats 0 whatever follows, so 1.0.0 is
    // newer than 0.99.99, and the 6 in 0.6.0 settles it before the 10 in 0.5.10 is looked at.
    EXPECT_GT(*tw::update::parse_version("1.0.0"), *tw::update::parse_version("0.99.99"));
    EXPECT_GT(*tw::update::parse_version("0.6.0"), *tw::update::parse_version("0.5.10"));
    EXPECT_GT(*tw::update::parse_version("0.5.2"), *tw::update::parse_version("0.5.1"));
    // The suffix takes no part in the comparison, so a hotfix build of 0.5.1 doesn't count as
    // newer than 0.5.1.
    EXPECT_EQ(*tw::update::parse_version("v0.5.1-hotfix"), *tw::update::parse_version("0.5.1"));

    // Unlike parse_version, release_version_text keeps the suffix and doesn't trim. A leading
    // space therefore also shields the v behind it.
    EXPECT_EQ(tw::update::release_version_text("vv0.6.0-beta"), "0.6.0-beta");
    EXPECT_EQ(tw::update::release_version_text("V0.6.0"), "V0.6.0");
    EXPECT_EQ(tw::update::release_version_text(" v0.6.0"), " v0.6.0");  // nothing but leading v's
}

// The checksum is the first word of the text, and whatever follows it, such as the file name, is
// ignored. It must have exactly 64 hex digits: the rows with 63 and 65 fail, and so does a digest
// split by a space, because its first word has only 32. Upper-case input comes back in lower case,
// so the result can be compared directly with the output of sha256_hex.
TEST(UpdateChecksum, FirstWordMustBeSixtyFourHexDigits) {
    // A second valid checksum, made only of letters, for the row where a no-break space ends the
    // word.
    const std::string lower(64, 'a');
    const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    std::string upper = digest;
    // std::toupper is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {digest + "  tw-v0.6.0-linux-x86_64.zip\n", digest},
        {upper + "  tw-v0.6.0-linux-x86_64.zip\n", digest},
        {"\n\n  \t" + digest + "\n", digest},
        {"\u2003" + digest + "\u2003rest", digest},  // Unicode white space separates words
        {digest, digest},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
        {digest.substr(1), std::nullopt},
        {digest + "0", std::nullopt},
        {"g" + digest.substr(1), std::nullopt},
        {digest.substr(0, 32) + " " + digest.substr(32), std::nullopt},
        {lower + "\u00a0x", lower},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::update::parse_checksum_file(c.text), c.want) << c.text;
}

TEST(UpdateChecksum, Sha256MatchesTheStandardVectors) {
    const struct {
        // A std::string, not a C string, because the last row contains a zero byte. That row
        // passes its length of 2 explicitly, since otherwise the text would end at the zero.
        std::string bytes;
        const char* want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    // The length identifies the row, as the bytes themselves may be a million characters long or
    // unprintable.
    for (const auto& c : cases) EXPECT_EQ(tw::update::sha256_hex(c.bytes), c.want) << c.bytes.size();
}

TEST(UpdateRelease, ReadsTheTwoMembersAndRefusesBadObjects) {
    const auto ok = tw::update::read_release(R"({
        "url": "x", "id": 7, "author": {"login": "me", "name": "twice", "name": "allowed"},
        "tag_name": "v0.6.0", "body": "notes", "draft": false, "created_at": "2024-01-01",
        "assets": [
            {"name": "a.zip", "browser_download_url": "https://h/a.zip", "size": 10, "uploader": {"name": "x"}},
            {"browser_download_url": "https://h/b", "name": "b", "extra": [1, {"name": "n"}]}
        ]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->tag_name, "v0.6.0");
    ASSERT_EQ(ok->assets.size(), 2U);
    EXPECT_EQ(ok->assets[0].name, "a.zip");
    EXPECT_EQ(ok->assets[0].browser_download_url, "https://h/a.zip");
    EXPECT_EQ(ok->assets[1].name, "b");
    const auto empty = tw::update::read_release(R"({"tag_name": "v1.0.0", "assets": []})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->assets.empty());

    const struct {
        const char* json;
        const char* error;
    } bad[] = {
        {R"({"tag_name": "v0.6.0"})", "missing field `assets`"},
        {R"({"assets": []})", "missing field `tag_name`"},
        {R"({"Tag_Name": "v0.6.0", "assets": []})", "missing field `tag_name`"},
        {R"({"tag_name": 6, "assets": []})", "invalid type for `tag_name`: expected a string"},
        {R"({"tag_name": "v1", "assets": {}})", "invalid type for `assets`: expected an array"},
        {R"({"tag_name": "v1", "assets": [7]})", "invalid type in `assets`: expected an object"},
        {R"({"tag_name": "v1", "assets": [{"name": "a"}]})", "missing field `browser_download_url`"},
        {R"({"tag_name": "v1", "assets": [{"name": null, "browser_download_url": "u"}]})",
         "invalid type for `name`: expected a string"},
        {R"({"tag_name": "v1", "tag_name": "v2", "assets": []})", "duplicate field `tag_name`"},
        {R"({"tag_name": "v1", "assets": [{"name": "a", "name": "b", "browser_download_url": "u"}]})",
         "duplicate field `name`"},
        {R"([{"tag_name": "v1", "assets": []}])", "expected a JSON object"},
        {R"({"tag_name": "v1", "assets": [{"browser_download_url": 7}]})", "missing field `name`"},
        {R"({"tag_name": "v1", "assets": [{"name": "a", "browser_download_url": "u"}, 7, {}]})",
         "invalid type in `assets`: expected an object"},
    };
    for (const auto& c : bad) {
        const auto r = tw::update::read_release(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
    // A body that is not JSON is reported as such, even after members of the wrong kind.
    for (const char* text : {"<html>rate limited</html>", R"({"tag_name": 6, "assets": 7, )"}) {
        const auto not_json = tw::update::read_release(text);
        ASSERT_FALSE(not_json) << text;
        EXPECT_TRUE(not_json.error().starts_with("parse error at line 1, column ")) << not_json.error();
    }
}

TEST(UpdateRelease, NestingIsRefusedBeyondTheLimit) {
    const std::size_t limit = tw::update::release_nesting_limit;
    // The release itself is the first level.
    const auto nested = [](std::size_t levels) {
        return R"({"tag_name": "v1", "assets": [], "x": )" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    const auto deepest = tw::update::read_release(nested(limit));
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(deepest->tag_name, "v1");
    const std::string deeper = "the JSON nests deeper than " + std::to_string(limit) + " levels";
    std::string objects;
    for (std::size_t i = 0; i <= limit; ++i) objects += R"({"a":)";
    for (const std::string& text : {nested(limit + 1), std::string(1 << 20, '['), objects}) {
        const auto r = tw::update::read_release(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), deeper);
    }
}

TEST(UpdateProxy, FirstUsableVariableInOrderAndNoProxyBeforeItsLowerCaseForm) {
    const struct {
        const char* what;
        ProxyEnv env;
        ProxyChoice want;
    } cases[] = {
        {"nothing set", {}, {"", ""}},
        {"http_proxy serves https too", {{"http_proxy", "http://p:1"}}, {"http://p:1", ""}},
        {"ALL_PROXY before all_proxy", {{"ALL_PROXY", "http://a:1"}, {"all_proxy", "http://b:1"}}, {"http://a:1", ""}},
        {"all_proxy before HTTPS_PROXY",
         {{"all_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}},
         {"http://b:1", ""}},
        {"HTTPS_PROXY before https_proxy",
         {{"HTTPS_PROXY", "http://c:1"}, {"https_proxy", "http://d:1"}, {"HTTP_PROXY", "http://e:1"}},
         {"http://c:1", ""}},
        {"https_proxy before HTTP_PROXY",
         {{"https_proxy", "http://d:1"}, {"HTTP_PROXY", "http://e:1"}, {"http_proxy", "http://f:1"}},
         {"http://d:1", ""}},
        {"HTTP_PROXY before http_proxy",
         {{"HTTP_PROXY", "http://e:1"}, {"http_proxy", "http://f:1"}},
         {"http://e:1", ""}},
        {"empty values are passed over",
         {{"ALL_PROXY", ""}, {"HTTPS_PROXY", "  "}, {"http_proxy", "http://f:1"}},
         {"http://f:1", ""}},
        {"no usable address is passed over",
         {{"ALL_PROXY", "ftp://a:1"}, {"all_proxy", "http://"}, {"HTTPS_PROXY", "http://c:1"}},
         {"http://c:1", ""}},
        {"without a scheme it is http", {{"HTTPS_PROXY", "proxy.example:3128"}}, {"http://proxy.example:3128", ""}},
        {"other proxy schemes", {{"ALL_PROXY", "socks5h://s:1080"}}, {"socks5h://s:1080", ""}},
        {"a password stays in the address", {{"https_proxy", "http://u:pw@p:1"}}, {"http://u:pw@p:1", ""}},
        {"NO_PROXY before no_proxy",
         {{"HTTPS_PROXY", "http://c:1"}, {"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}},
         {"http://c:1", "a.example"}},
        {"an empty NO_PROXY still wins", {{"NO_PROXY", ""}, {"no_proxy", "b.example"}}, {"", ""}},
        {"no_proxy when NO_PROXY is unset", {{"no_proxy", "b.example,.c"}}, {"", "b.example,.c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_proxy(c.env), c.want) << c.what;
}

// ---- Against the local release server -----------------------------------------------------------

struct Served : ::testing::Test {
    ReleaseServer server;
    HttpSettings settings{.extra_ca_file = server.ca_file(), .proxy = {}, .time_limit = std::chrono::seconds(60)};
    Endpoints endpoints{
        .api_host = server.host("api"),
        .download_host = server.host("download"),
        .repository = "tarnwick/tarnwick",
        .extra_ca_file = server.ca_file(),
    };
    // Must agree with the repository in endpoints. The closing slash belongs to the prefix: an
    // address that stops just before it is refused.
    std::string prefix() const { return "/tarnwick/tarnwick/releases/download/"; }

    // A fatal failure here keeps the test body from running, so no test goes on against a server
    // that didn't start.
    void SetUp() override { ASSERT_TRUE(server.up()); }
};

TEST_F(Served, GetSendsOurHeadersAndCarriesTheStatusOfAFailure) {
    server.set_routes(
        {{"/ok", {{"body", "hello"}}}, {"/gone", {{"status", 404}, {"body", "no"}}}, {"/boom", {{"status", 503}}}});
    const auto ok = http_get(server.url("api", "/ok"), 100, settings);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");

    for (const auto& [path, status] : {std::pair{"/gone", 404L}, std::pair{"/boom", 503L}}) {
        const auto failed = http_get(server.url("api", path), 100, settings);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().status, status);
        EXPECT_EQ(failed.error().text, "HTTP status " + std::to_string(status));
    }

    const auto log = server.requests("api");
    ASSERT_EQ(log.size(), 3U);
    for (const auto& r : log) {
        EXPECT_EQ(r["headers"]["user-agent"], "tw/0.5.1");
        EXPECT_EQ(r["headers"]["accept"], "application/vnd.github+json");
    }
}

TEST_F(Served, RedirectsAreFollowedAcrossHostsUpToTenAndOnlyOverHttps) {
    // /hop/1 -> /hop/2 -> ... alternating between the two hosts, ending at /end.
    json routes = {{"/end", {{"body", "arrived"}}}};
    // Route i leads to route i + 1, and route 11 leads to /end. Starting at /hop/2 therefore takes
    // ten redirects, and starting at /hop/1 takes eleven. Odd routes answer 302 and point to the
    // download host, even ones answer 301 and point to the api host, so both statuses and changes
    // of host are covered.
    for (int i = 1; i <= 11; ++i) {
        const std::string next = i == 11 ? "/end" : "/hop/" + std::to_string(i + 1);
        routes["/hop/" + std::to_string(i)] = {
            {"status", i % 2 == 0 ? 301 : 302},
            {"headers", {{"Location", server.url(i % 2 == 0 ? "api" : "download", next)}}},
            {"body", "moved"}};
    }
    // A redirect that leaves HTTPS, to a path that exists, so that a missing route can't be the
    // reason for the failure.
    routes["/to-plain"] = {{"status", 302}, {"headers", {{"Location", server.url("plain", "/end")}}}};
    server.set_routes(routes);

    const auto ten = http_get(server.url("api", "/hop/2"), 100, settings);
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(server.requests().back()["path"], "/end");
    EXPECT_EQ(server.requests().back()["headers"]["user-agent"], "tw/0.5.1");  // on every hop

    const auto eleven = http_get(server.url("api", "/hop/1"), 100, settings);
    ASSERT_FALSE(eleven);
    // The 302 and 301 answers along the way aren't reported as the status: a chain that is too
    // long is a failure without one.
    EXPECT_EQ(eleven.error().status, std::nullopt);
    EXPECT_NE(eleven.error().text.find("redirects"), std::string::npos) << eleven.error().text;

    const auto plain = http_get(server.url("api", "/to-plain"), 100, settings);
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().text.find("http"), std::string::npos) << plain.error().text;
    // The empty log shows that the redirect was refused before any request went to the plain host.
    EXPECT_TRUE(server.requests("plain").empty());
}

TEST_F(Served, WithoutTheTestAuthorityTheCertificateIsRefused) {
    server.set_routes({{"/ok", {{"body", "hello"}}}});
    HttpSettings system_only = settings;
    // Without the extra authority only the default ones remain, and none of them vouches for the
    // local server's certificate.
    system_only.extra_ca_file.reset();
    const auto r = http_get(server.url("api", "/ok"), 100, system_only);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("SSL certificate problem"), std::string::npos) << r.error().text;
    // The server may log the failed connection, but no entry may hold a method: the request must
    // not be sent once the certificate is refused.
    for (const auto& entry : server.requests("api")) EXPECT_FALSE(entry.contains("method")) << entry.dump();
}

TEST_F(Served, BodyLimitAndTimeLimitCoverTheWholeBody) {
    server.set_routes({{"/ten", {{"body_size", 10}}}, {"/slow", {{"trickle", true}}}});
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with a limit of 9.
    const auto exact = http_get(server.url("api", "/ten"), 10, settings);
    ASSERT_TRUE(exact) << exact.error().text;
    EXPECT_EQ(exact->body, "0123456789");
    const auto over = http_get(server.url("api", "/ten"), 9, settings);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().body_too_large);
    EXPECT_EQ(over.error().text, "the response is larger than 9 bytes");

    // Changes a copy so that the fixture's 60 seconds stay as they are. The body limit of 1000
    // leaves the clock to end this request, which the body_too_large check confirms.
    HttpSettings quick = settings;
    quick.time_limit = std::chrono::milliseconds(700);
    const auto slow = http_get(server.url("api", "/slow"), 1000, quick);
    ASSERT_FALSE(slow);
    EXPECT_FALSE(slow.error().body_too_large);
    EXPECT_NE(slow.error().text.find("timed out"), std::string::npos) << slow.error().text;
}

TEST_F(Served, DownloadFetchesOnlyBelowTheReleasePrefix) {
    const std::string asset = prefix() + "v0.6.0/tw-v0.6.0-linux-x86_64.zip";
    server.set_routes({{asset, {{"body", "zip bytes"}}}, {prefix() + "v0.6.0/missing", {{"status", 404}}}});

    const auto got = download(server.url("download", asset), endpoints, settings);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "zip bytes");
    const auto gone = download(server.url("download", prefix() + "v0.6.0/missing"), endpoints, settings);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "download failed: HTTP status 404");
    // Counted after the two permitted downloads, so that the comparison at the end proves that no
    // refused address caused a request.
    const std::size_t before = server.requests().size();

    const std::string refused[] = {
        "http://" + server.host("download") + asset,
        server.url("download", "/tarnwick/other/releases/download/v0.6.0/tw-v0.6.0-linux-x86_64.zip"),
        server.url("api", asset),
        server.url("download", "/tarnwick/tarnwick/releases/download"),  // the prefix without its slash
        "HTTPS://" + server.host("download") + asset,
        server.url("download", asset).insert(8, "user@"),
    };
    // The message repeats the address unchanged, as these contain no control characters.
    for (const auto& url : refused) {
        const auto r = download(url, endpoints, settings);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "refusing to download from an unexpected address: " + url);
    }
    // The escape character comes back as U+FFFD in the message, so printing the error can't clear
    // the terminal, which is what the raw sequence would do.
    const auto escape = download(server.url("api", "/x\x1b[2J"), endpoints, settings);
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error(), "refusing to download from an unexpected address: " + server.url("api", "/x\uFFFD[2J"));
    EXPECT_EQ(server.requests().size(), before);
}

// Resolving "." and ".." would lead out of the prefix; names that merely hold dots are fine.
TEST_F(Served, DownloadRefusesDotSegmentsEscapedOrNot) {
    const std::string at = prefix() + "v0.6.0/";
    server.set_routes({{at + "tw..zip", {{"body", "dots in a name"}}}, {at + "..a/.b", {{"body", "dotted folders"}}}});
    for (const std::string& path : {at + "tw..zip", at + "..a/.b"}) {
        const auto got = download(server.url("download", path), endpoints, settings);
        ASSERT_TRUE(got) << got.error();
    }
    const std::size_t before = server.requests().size();

    const std::string refused[] = {
        at + "../../../../../evil/x.zip",
        at + "./x.zip",
        at + "x/..",
        at + ".",
        at + "%2e%2E/x.zip",
        at + ".%2e/x.zip",
        at + "%2E/x.zip",
        at + "..%2fx.zip",
        at + "x/..?y",
        at + "x/..#y",
    };
    for (const auto& path : refused) {
        const std::string url = server.url("download", path);
        const auto r = download(url, endpoints, settings);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "refusing to download from an unexpected address: " + url);
    }
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(Served, DownloadTakesSixtyFourMebibytesAndNotOneByteMore) {
    // 64 * 1024 * 1024 is 67108864, the number quoted in the error below.
    constexpr std::size_t limit = 64 * 1024 * 1024;
    server.set_routes({{prefix() + "full", {{"body_size", limit}}}, {prefix() + "over", {{"body_size", limit + 1}}}});
    const auto full = download(server.url("download", prefix() + "full"), endpoints, settings);
    ASSERT_TRUE(full) << full.error();
    // Fatal, because substr throws if the body is shorter than the position asked for.
    ASSERT_EQ(full->size(), limit);
    // The served body repeats sixteen characters, and the limit is a multiple of 16, so a complete
    // body ends with one whole run of them.
    EXPECT_EQ(full->substr(limit - 16), "0123456789abcdef");
    const auto over = download(server.url("download", prefix() + "over"), endpoints, settings);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "download failed: the response is larger than 67108864 bytes");
}

}  // namespace
