#include "recorder.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_run(const std::filesystem::path&, const RunOpts&) { return not_available("run"); }

std::expected<void, std::string> cmd_start(const std::filesystem::path&, const RunOpts&, bool) {
    return not_available("start");
}

std::expected<void, std::string> cmd_stop(const std::filesystem::path& db_path) { return stop_recorder(db_path, false); }

std::expected<void, std::string> stop_recorder(const std::filesystem::path&, bool) { return not_available("stop"); }

std::optional<std::uint32_t> recorder_pid(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tw::cli
