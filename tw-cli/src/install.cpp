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
    // The clean-up works on the text alone, so the folder need not exist yet: "/home/a/../b/bin"
    // becomes "/home/b/bin".
    return ec ? tw::install_dir() : dir.lexically_normal();
}

// Both resolve to the same file, or neither can be resolved.
bool same_program(const fs::path& a, const fs::path& b) {
    std::error_code ea;
    std::error_code eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (ea && eb) return true;
    // On a first install the target does not exist, so only one side resolves and the copy goes
    // ahead.
    if (ea || eb) return false;
    return ca == cb;
}

// Runs the program, waits for its exit code, and passes on what it printed, each stream to ours.
std::expected<int, std::string> run_and_wait(const fs::path& program, const std::vector<std::string>& args) {
    auto ran = tw::process::run(program, args);
    if (!ran) return std::unexpected(errno_text(ran.error()));
    print_out(ran->out);
    print_err(ran->err);
    // A run that ended without an exit code becomes -1, so a caller testing for 0 sees a failure.
    return ran->exit_code.value_or(-1);
}

// Where the PATH went: the start file holding the block, and whether it was there already.
struct PathBlock {
    fs::path file;
    bool already = false;
};

std::expected<PathBlock, std::string> add_to_path(const fs::path& folder) {
    const auto file = tw::install::login_profile(tw::install::LoginEnv::from_process());
    if (!file) return std::unexpected(file.error());
    const tw::install::UserPath store(*file);
    auto text = store.read();
    if (!text) return std::unexpected(text.error());

    const std::string folder_text = folder.string();
    if (tw::install::path_lists_folder(*text, folder_text)) return PathBlock{*file, true};
    if (folder_text.find(':') != std::string::npos) {
        return std::unexpected(fmt::format("couldn't update PATH: {} contains \":\", the PATH separator", folder_text));
    }
    if (auto w = store.write(tw::install::path_with_folder(*text, folder_text)); !w) return std::unexpected(w.error());
    return PathBlock{*file, false};
}

// The folder taken out of the block of every start file that has one (an earlier install may
// have used another than the login shell reads now); the rest of each file stays as it was.
std::expected<void, std::string> remove_from_path(const fs::path& folder) {
    const auto home = tw::env_value("HOME");
    if (!home || home->empty()) return std::unexpected(std::string("can't set up PATH: HOME is not set"));
    for (const fs::path& file : tw::install::login_profiles(*home)) {
        const tw::install::UserPath store(file);
        auto text = store.read();
        if (!text) return std::unexpected(text.error());

        const auto entries = tw::install::split_path_list(*text);
        const auto kept = tw::install::path_entries_except(entries, folder.string());
        if (kept.size() == entries.size()) continue;
        if (auto w = store.write(tw::install::join_path_list(kept)); !w) return w;
        result_line("PATH:", fmt::format("removed from {}", file.string()));
    }
    return {};
}

// ~/.local/bin/tw, where ~/.local/bin is on the PATH of the shell that runs us.
std::optional<fs::path> link_place() {
    const auto home = tw::env_value("HOME");
    if (!home || home->empty()) return std::nullopt;
    return tw::install::link_on_path(*home, tw::env_value("PATH").value_or(""));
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

    // A link where this shell already looks makes `tw` usable at once; the block serves logins.
    if (const auto link = link_place(); link && tw::install::make_link(*link, target)) {
        result_line("Link:", link->string());
    }
    const auto path = add_to_path(folder);
    if (!path) return std::unexpected(path.error());
    const bool usable_now = tw::install::path_runs(tw::program_names.cli, tw::env_value("PATH").value_or(""), target);
    result_line("PATH:", fmt::format("{} {}{}", path->already ? "already set in" : "added in", path->file.string(),
                                     usable_now ? "; `tw` is usable now" : " (log in again to use `tw`)"));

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
    print_out(usable_now ? "\nDone. Try `tw status`, and `tw why \"10m ago\"` when something feels slow.\n"
                         : "\nDone. Log in again, then try `tw status`, and `tw why \"10m ago\"` when something feels "
                           "slow.\n");
    return {};
}

std::expected<void, std::string> cmd_uninstall(const fs::path& db_path, const command::Uninstall& c) {
    const fs::path folder = install_folder();

    if (auto stopped = stop_recorder(db_path, true); !stopped) return stopped;

    if (const auto dir = tw::install::autostart_dir(); dir && tw::install::remove_autostart(*dir)) {
        result_line("Start at login:", "removed");
    }

    const fs::path target = folder / tw::program_names.cli;
    if (const auto home = tw::env_value("HOME"); home && !home->empty()) {
        if (tw::install::remove_link(fs::path(*home) / ".local" / "bin" / tw::program_names.cli, target)) {
            result_line("Link:", "removed");
        }
    }
    if (auto path = remove_from_path(folder); !path) return path;

    if (c.purge) {
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db_path.string() + suffix).c_str());
        result_line("Recorded data:", "deleted");
    } else {
        result_line("Recorded data:", fmt::format("kept at {} (use --purge to delete)", db_path.string()));
    }

    // A running program survives the removal of its file, so nothing has to wait for this process.
    if (::unlink(target.c_str()) == 0) ::rmdir(folder.c_str());

    print_out("Uninstalled.\n");
    return {};
}

}  // namespace tw::cli
