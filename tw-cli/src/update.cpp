/*
 * Runs the update command from start to finish. It asks the release endpoint for the latest
 * release, compares that version with the running one, and with `--check` stops after reporting.
 * Otherwise it picks the archive and its checksum file from the release's assets, holds both in
 * memory, and hands anything to the installer only after the SHA-256 matches. Each failed step
 * before the GUI step returns its error at once, so the order of the steps is what keeps an
 * unverified archive from being unpacked.
 */
#include "update.h"

#include <charconv>

#include <fmt/format.h>

#include "output.h"
#include "tw/paths.h"
#include "tw/text.h"
#include "tw/unicode.h"
#include "tw/version.h"
#include "update_release.h"
#include "update_stage.h"

namespace tw::update {

namespace {

std::string_view without_leading_v(std::string_view s) {
    while (s.starts_with('v')) s.remove_prefix(1);
    return s;
}

// None for text that is not all digits, for empty text (from_chars finds no number in it) and for
// values past 64 bits, such as 18446744073709551616.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    if (!all_digits(digits)) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// The pointer leads into `r.assets`, so it is good only while that release lives unchanged. The
// first of several equal names wins.
const Asset* find_asset(const Release& r, std::string_view name) {
    for (const Asset& a : r.assets) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::string_view s = without_leading_v(tw::unicode::trim(text));
    // Without a suffix find_first_of gives npos and substr keeps the whole text. "v1.4.2-rc1"
    // becomes "1.4.2", so a pre-release compares equal to its release.
    s = s.substr(0, s.find_first_of("-+"));
    std::optional<std::uint64_t> parts[3];
    for (int i = 0; i < 3; ++i) {
        const auto dot = s.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        parts[i] = decimal(s.substr(0, dot));
        if (!parts[i]) return std::nullopt;
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    }
    return Version{*parts[0], *parts[1], *parts[2]};
}

std::string release_version_text(std::string_view tag) { return std::string(without_leading_v(tag)); }

std::expected<void, std::string> cmd_update(const std::filesystem::path& db_path, const cli::command::Update& c) {
    say(fmt::format("Current version: {}", tw::version));

    const Endpoints endpoints = Endpoints::for_this_build();
    const HttpSettings http{
        .extra_ca_file = endpoints.extra_ca_file,
        .proxy = choose_proxy(proxy_env_of_process()),
    };
    auto answer = http_get(release_info_url(endpoints), release_info_limit, http);
    if (!answer) {
        // http_get carries the status in its error. A 404 means there is no release to offer,
        // which is a normal end here and not a failure.
        if (answer.error().status == 404) {
            say("No releases found. Nothing to update to yet.");
            return {};
        }
        if (answer.error().body_too_large) {
            return std::unexpected(fmt::format("unexpected response from GitHub: {}", answer.error().text));
        }
        return std::unexpected(fmt::format("couldn't reach GitHub: {}", answer.error().text));
    }
    const auto release = read_release(answer->body);
    if (!release) return std::unexpected(fmt::format("unexpected response from GitHub: {}", shown(release.error())));

    const std::string version = release_version_text(release->tag_name);
    const auto theirs = parse_version(version);
    const auto ours = parse_version(tw::version);
    // Compared number by number, so 1.10.0 is newer than 1.9.9. If either version can't be parsed
    // there is nothing to compare, and the command ends here without downloading.
    if (!theirs || !ours || *theirs <= *ours) {
        say("You're up to date.");
        return {};
    }
    say(fmt::format("Update available: {} -> {}", tw::version, shown(version)));
    if (c.check) {
        say("Run `tw update` to install it.");
        return {};
    }

    const std::string archive_name = release_archive_name(version);
    const Asset* archive_asset = find_asset(*release, archive_name);
    const Asset* checksum_asset = find_asset(*release, archive_name + ".sha256");
    if (archive_asset == nullptr || checksum_asset == nullptr) {
        return std::unexpected(fmt::format("release v{} has no {} download", shown(version), program_names.platform));
    }
    // A separator would make the archive's name a path, "../" and all.
    if (version.find_first_of("/\\") != std::string::npos) {
        return std::unexpected(refusal(archive_asset->browser_download_url));
    }

    say(fmt::format("Downloading {}...", shown(archive_asset->name)));
    auto archive = download(archive_asset->browser_download_url, endpoints, http);
    if (!archive) return std::unexpected(archive.error());
    const auto sums = download(checksum_asset->browser_download_url, endpoints, http);
    if (!sums) return std::unexpected(sums.error());

    // Both sides of the comparison below are 64 lower-case hex digits: parse_checksum_file lowers
    // its word and sha256_hex writes lower case.
    const auto expected = parse_checksum_file(tw::unicode::valid_utf8(*sums));
    if (!expected) return std::unexpected(std::string("the checksum file is malformed"));
    const std::string got = sha256_hex(*archive);
    if (got != *expected) {
        return std::unexpected(
            fmt::format("checksum mismatch, so nothing was installed.\n  expected {}\n  got      {}", *expected, got));
    }
    say(fmt::format("Checksum OK ({} KB).", archive->size() / 1024));

    // Two layers: the outer one fails when the archive can't be read, the inner one is empty when
    // the archive has no such entry.
    const auto program = unzip_entry(*archive, program_names.cli);
    if (!program) return std::unexpected(program.error());
    if (!*program) return std::unexpected(fmt::format("{} wasn't found inside the download", program_names.cli));

    // Found before install runs, because replacing the program can change what a lookup of its own
    // path gives.
    std::optional<std::filesystem::path> program_dir;
    if (const auto exe = own_executable(); exe && exe->has_parent_path()) program_dir = exe->parent_path();

    if (auto done = install(db_path, **program, version); !done) return done;
    // Reached only once the command-line program is installed. No outcome of the GUI step is
    // passed on to the caller.
    if (program_dir) install_gui(*program_dir, *archive);
    return {};
}

}  // namespace tw::update
