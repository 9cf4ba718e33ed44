#include "install.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "install_helpers.h"
#include "output.h"
#include "recorder.h"
#include "tw/paths.h"
#include "tw/process.h"
#include "tw/text.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;

// Result lines share one column: the label padded to 18 characters.
void result_line(std::string_view label, std::string_view text) { print_out(fmt::format("{:<18}{}\n", label, text)); }

// The install folder as an absolute path: a relative PATH entry or autostart program would
// depend on whichever folder the shell or the session happens to start in.
fs::path install_folder() {
    std::error_code ec;
    fs::path dir = fs::absolute(tw::install_dir(), ec);
    return ec ? tw::install_dir() : dir.lexically_normal();
}

// Both resolve to the same file, or neither can be resolved.
bool same_program(const fs::path& a, const fs::path& b) {
    std::error_code ea;
    std::error_code eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (ea && eb) return true;
    if (ea || eb) return false;
    return ca == cb;
}

// Runs the program, waits for its exit code, and passes on what it printed, each stream to ours.
std::expected<int, std::string> run_and_wait(const fs::path& program, const std::vector<std::string>& args) {
    auto ran = tw::process::run(program, args);
    if (!ran) return std::unexpected(errno_text(ran.error()));
    print_out(ran->out);
    print_err(ran->err);
    return ran->exit_code.value_or(-1);
}

std::expected<void, std::string> add_to_path(const fs::path& folder) {
    auto store = tw::install::UserPath::open();
    if (!store) return std::unexpected(store.error());
    auto text = store->read();
    if (!text) return std::unexpected(text.error());

    const std::string folder_text = folder.string();
    if (tw::install::path_lists_folder(*text, folder_text)) {
        result_line("PATH:", "already set");
        return {};
    }
    if (folder_text.find(':') != std::string::npos) {
        return std::unexpected(fmt::format("couldn't update PATH: {} contains \":\", the PATH separator", folder_text));
    }
    if (auto w = store->write(tw::install::path_with_folder(*text, folder_text)); !w) return w;
    // Nothing to broadcast: a login shell reads ~/.profile afresh.
    result_line("PATH:", "added (log in again to use `tw`)");
    return {};
}

std::expected<void, std::string> remove_from_path(const fs::path& folder) {
    auto store = tw::install::UserPath::open();
    if (!store) return std::unexpected(store.error());
    auto text = store->read();
    if (!text) return std::unexpected(text.error());

    const auto entries = tw::install::split_path_list(*text);
    const auto kept = tw::install::path_entries_except(entries, folder.string());
    if (kept.size() == entries.size()) return {};
    if (auto w = store->write(tw::install::join_path_list(kept)); !w) return w;
    result_line("PATH:", "removed");
    return {};
}

}  // namespace

std::expected<void, std::string> cmd_install(const fs::path& db_path, const command::Install& c) {
    const fs::path folder = install_folder();
    const fs::path target = folder / tw::program_names.cli;

    const auto exe = tw::own_executable();
    if (!exe) return std::unexpected(exe.error());

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("can't create {}: {}", folder.string(), ec.message()));

    if (!same_program(*exe, target)) {
        if (auto stopped = stop_recorder(db_path, true); !stopped) return stopped;
        if (auto copied = tw::install::copy_program(*exe, target); !copied) return copied;
    }
    result_line("Installed:", target.string());

    if (auto path = add_to_path(folder); !path) return path;

    if (c.no_autostart) {
        result_line("Start at login:", "skipped");
    } else {
        const auto dir = tw::install::autostart_dir();
        if (!dir) {
            return std::unexpected(
                std::string("couldn't open ~/.config/autostart to set up start at login: HOME is not set"));
        }
        if (auto set = tw::install::set_autostart(*dir, target); !set) return set;
        result_line("Start at login:", "on");
    }

    if (c.no_start) {
        result_line("Recording:", "not started now. It starts at your next login, or run `tw start`.");
        print_out("\nDone.\n");
        return {};
    }
    const auto code = run_and_wait(target, {"--db", db_path.string(), "start"});
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return std::unexpected(std::string("installed, but the recorder failed to start"));
    print_out("\nDone. Try `tw status` in a new terminal, and `tw why \"10m ago\"` when something feels slow.\n");
    return {};
}

std::expected<void, std::string> cmd_uninstall(const fs::path& db_path, const command::Uninstall& c) {
    const fs::path folder = install_folder();

    if (auto stopped = stop_recorder(db_path, true); !stopped) return stopped;

    if (const auto dir = tw::install::autostart_dir(); dir && tw::install::remove_autostart(*dir)) {
        result_line("Start at login:", "removed");
    }

    if (auto path = remove_from_path(folder); !path) return path;

    if (c.purge) {
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db_path.string() + suffix).c_str());
        result_line("Recorded data:", "deleted");
    } else {
        result_line("Recorded data:", fmt::format("kept at {} (use --purge to delete)", db_path.string()));
    }

    // A running program survives the removal of its file, so nothing has to wait for this process.
    const fs::path target = folder / tw::program_names.cli;
    if (::unlink(target.c_str()) == 0) ::rmdir(folder.c_str());

    print_out("Uninstalled.\n");
    return {};
}

}  // namespace tw::cli
