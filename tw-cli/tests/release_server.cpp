/*
 * Starts a Python release server as a child process and talks to it through files in one temporary
 * folder. The constructor waits for ports.json, from which the addresses are then built. Tests
 * hand over routes and files by writing into the folder, and read back what was asked for from
 * requests.log.
 */
#include "release_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tw::test {

namespace fs = std::filesystem;

namespace {

// The rename swaps the whole file in at once, so the server can't read a half-written one. The
// temporary name is in the same folder, which keeps the rename within one file system.
void write_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path tmp = fs::path(path) += ".tmp";
    write_bytes(tmp, bytes);
    fs::rename(tmp, path);
}

}  // namespace

ReleaseServer::ReleaseServer() {
    RunOptions opts;
    opts.timeout = std::chrono::minutes(10);  // only wait() uses it; the server ends on its own
    auto child = Child::spawn(TW_PYTHON3, {TW_UPDATE_SERVER, dir().string(), "--lifetime", "300"}, opts);
    if (!child) {
        ADD_FAILURE() << child.error();
        return;
    }
    child_.emplace(std::move(*child));
    const fs::path ports = dir() / "ports.json";
    // Waits up to 300 * 50 ms = 15 s. On failure ports_ stays null and up() is false.
    for (int i = 0; i < 300 && !fs::exists(ports); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(ports)) {
        ADD_FAILURE() << "the release server did not come up";
        return;
    }
    ports_ = nlohmann::json::parse(read_file(ports));
}

std::string ReleaseServer::host(std::string_view role) const {
    // A role missing from ports.json gives port 0, but value() throws while ports_ is null, so
    // check up() first.
    return fmt::format("127.0.0.1:{}", ports_.value(std::string(role), 0));
}

std::string ReleaseServer::url(std::string_view role, std::string_view path) const {
    return fmt::format("{}://{}{}", role == "plain" ? "http" : "https", host(role), path);
}

void ReleaseServer::set_routes(const nlohmann::json& routes) const {
    write_atomically(dir() / "routes.json", routes.dump());
}

void ReleaseServer::put_file(std::string_view name, std::string_view bytes) const {
    write_atomically(dir() / name, bytes);
}

std::vector<nlohmann::json> ReleaseServer::requests(std::optional<std::string_view> role) const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(dir() / "requests.log"));
    for (std::string line; std::getline(lines, line);) {
        auto entry = nlohmann::json::parse(line);
        if (!role || entry.value("role", "") == *role) out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tw::test
