#pragma once
// The local release service for the update tests (update_server.py): HTTPS on 127.0.0.1 with a
// certificate authority made for this one server, routes set by the test, a log of every request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "temp_dir.h"

namespace tw::test {

class ReleaseServer {
public:
    // Starts the server and waits until it listens; a server that does not come up fails the test.
    ReleaseServer();

    bool up() const { return !ports_.empty(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path ca_file() const { return dir() / "ca.pem"; }

    // "127.0.0.1:{port}" of "api", "download", "plain" (http) or "proxy".
    std::string host(std::string_view role) const;
    // https:// (http:// for "plain") + host + path
    std::string url(std::string_view role, std::string_view path) const;

    // Replaces the whole route table: path -> answer (see update_server.py).
    void set_routes(const nlohmann::json& routes) const;
    // A file in the server's folder, for "body_file" answers and "wait_for" gates.
    void put_file(std::string_view name, std::string_view bytes) const;

    // Every request so far, oldest first; only those of one role when it is given.
    std::vector<nlohmann::json> requests(std::optional<std::string_view> role = std::nullopt) const;

private:
    TempDir dir_{"tw-release"};
    std::optional<Child> child_;
    nlohmann::json ports_;
};

}  // namespace tw::test
