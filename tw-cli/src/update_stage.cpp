#include "update_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "output.h"
#include "recorder.h"
#include "tw/fd.h"
#include "tw/files.h"
#include "tw/paths.h"
#include "tw/process.h"
#include "tw/recorder_check.h"
#include "tw/text.h"
#include "tw/unicode.h"
#include "update_leftovers.h"

namespace tw::update {

namespace fs = std::filesystem;

// ---- Reading the archive ------------------------------------------------------------------------

namespace {

// The last component of an entry name that stays inside the archive's root; none for an absolute
// name, one that climbs above the root, or one that ends in "..".
std::optional<std::string_view> enclosed_file_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
    int depth = 0;
    std::optional<std::string_view> last;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (--depth < 0) return std::nullopt;
            last.reset();
            continue;
        }
        ++depth;
        last = part;
    }
    return last;
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(zip_error_t& e) {
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> unzip_entry(std::string_view archive, std::string_view name) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (source == nullptr)
        return std::unexpected(fmt::format("the download isn't a valid zip: {}", zip_error_text(error)));
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        zip_source_free(source);
        return std::unexpected(fmt::format("the download isn't a valid zip: {}", zip_error_text(error)));
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // Every entry on the way is opened, so a damaged or encrypted one ends the search.
        std::unique_ptr<zip_file_t, ZipCloser> file(zip_fopen_index(zip.get(), index, 0));
        if (!file) return std::unexpected(std::string(zip_strerror(zip.get())));
        const char* entry_name = zip_get_name(zip.get(), index, 0);
        if (entry_name == nullptr) return std::unexpected(std::string(zip_strerror(zip.get())));
        if (enclosed_file_name(entry_name) != name) continue;

        // A program cut off at the limit would be a broken program: refuse it instead.
        const auto too_large = [&] { return fmt::format("{} in the download is larger than 64 MiB", name); };
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
            st.size > largest_entry) {
            return std::unexpected(too_large());
        }
        std::string bytes;
        std::vector<char> buf(1 << 16);
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
            if (n < 0) return std::unexpected(std::string(zip_file_strerror(file.get())));
            if (n == 0) break;
            if (static_cast<std::size_t>(n) > largest_entry - bytes.size()) return std::unexpected(too_large());
            bytes.append(buf.data(), static_cast<std::size_t>(n));
        }
        return bytes;
    }
    return std::nullopt;
}

// ---- Staging and swapping -----------------------------------------------------------------------

void say(const std::string& line) { cli::print_out(line + "\n"); }

std::string shown(std::string_view s) { return tw::unicode::printable_utf8(s); }

namespace {

// A program that reports its version takes a moment; one that takes longer will not do.
constexpr std::chrono::milliseconds version_check_limit{10'000};

// Makes the staging folder or takes an existing one that is really ours: a folder (not a link)
// of this user that nobody else can enter. Other users share the temporary folder, and one who
// could reach into ours could swap the program between its check and its install.
std::expected<Fd, std::string> open_staging(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const bool made = ::mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(errno_text(errno));
    const auto not_private = [&] {
        return fmt::format("can't stage the update: {} already exists and is not a private folder of this user",
                           dir.string());
    };
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(not_private());
        return std::unexpected(errno_text(errno));
    }
    if (made && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno_text(errno));  // past the umask
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        return std::unexpected(not_private());
    }
    return fd;
}

// The new program in the staging folder, executable by us alone.
std::expected<void, int> stage_program(int dir_fd, const char* name, std::string_view bytes) {
    ::unlinkat(dir_fd, name, 0);  // a leftover of ours from an earlier run in this folder
    Fd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd.valid()) return std::unexpected(errno);
    if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno);
    if (auto w = files::write_all(fd.get(), bytes); !w) return w;
    // Closed before it is run: a file still open for writing cannot be executed.
    if (::close(fd.release()) != 0) return std::unexpected(errno);
    return {};
}

// Removes the staging folder with everything in it when the install ends, however it ends.
struct StagingCleanup {
    fs::path dir;
    ~StagingCleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::vector<std::string> start_args(const fs::path& db_path) { return {"--db", db_path.string(), "start", "--quiet"}; }

std::string restart_recorder(bool was_running, const fs::path& program, const fs::path& db_path, std::string message) {
    if (was_running) (void)process::run(program, start_args(db_path));
    return message;
}

// The folder's entries on disk, so that a rename in it survives a crash; a failure is not fatal.
void sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

// `bytes` in a new file at `path`, flushed to disk. `created` hears of the empty file.
std::expected<void, int> write_flushed(const fs::path& path, std::string_view bytes, mode_t mode,
                                       const std::function<void()>& created = {}) {
    ::unlink(path.c_str());  // named with our pid: one left by a process that had it before us
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(errno);
    if (created) created();
    // The umask may have narrowed the mode.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(errno);
    if (auto w = files::write_all(fd.get(), bytes); !w) return w;
    if (::fsync(fd.get()) != 0) return std::unexpected(errno);
    if (::close(fd.release()) != 0) return std::unexpected(errno);
    return {};
}

// `target`'s file under the name `kept` as well, on disk before anything else changes: a hard
// link made under a fresh name and renamed over `kept`, so `kept` itself is never half written.
std::expected<void, int> keep_copy(const fs::path& target, const fs::path& kept) {
    const fs::path link = kept.parent_path() / fresh_name(kept.filename().native(), ::getpid());
    ::unlink(link.c_str());
    if (::link(target.c_str(), link.c_str()) != 0) {
        const auto old = files::read_file(target);
        if (!old) return std::unexpected(old.error());
        if (auto w = write_flushed(link, *old, 0755); !w) {
            ::unlink(link.c_str());
            return w;
        }
    }
    const int renamed = ::rename(link.c_str(), kept.c_str());
    const int err = errno;
    ::unlink(link.c_str());  // still there when `kept` already was the same file
    if (renamed != 0) return std::unexpected(err);
    sync_folder(kept.parent_path());
    return {};
}

bool is_install_dir(const fs::path& folder) {
    const fs::path installed = tw::install_dir();
    if (folder == installed) return true;
    // The running program's path comes with every link resolved; so must the install folder's.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(installed, ec);
    return !ec && folder == resolved;
}

}  // namespace

std::expected<void, SwapFailure> swap_in(const fs::path& target, const fs::path& kept, std::string_view bytes,
                                         const std::function<void(SwapStep)>& after) {
    const auto done = [&](SwapStep step) {
        if (after) after(step);
    };
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path fresh = dir / fresh_name(target.filename().native(), ::getpid());
    const auto fail = [&](SwapStep step, int err) {
        ::unlink(fresh.c_str());
        return std::unexpected(SwapFailure{step, err});
    };
    bool created = false;
    if (auto w = write_flushed(fresh, bytes, 0755,
                               [&] {
                                   created = true;
                                   done(SwapStep::created);
                               });
        !w) {
        return fail(created ? SwapStep::written : SwapStep::created, w.error());
    }
    done(SwapStep::written);
    if (auto k = keep_copy(target, kept); !k) return fail(SwapStep::kept, k.error());
    done(SwapStep::kept);
    if (::rename(fresh.c_str(), target.c_str()) != 0) return fail(SwapStep::replaced, errno);
    sync_folder(dir);
    done(SwapStep::replaced);
    return {};
}

std::expected<void, std::string> install(const fs::path& db_path, std::string_view program_bytes,
                                         std::string_view version) {
    const fs::path temp = tw::temp_dir(TempDirEnv::from_process());
    remove_dead_staging_in(temp, "/proc");
    const fs::path dir = temp / staging_name(::getpid());
    auto dir_fd = open_staging(dir);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const StagingCleanup cleanup{dir};

    const std::string staged_name(program_names.cli);
    const fs::path staged = dir / staged_name;
    if (auto w = stage_program(dir_fd->get(), staged_name.c_str(), program_bytes); !w) {
        return std::unexpected(fmt::format("can't stage the update: {}", errno_text(w.error())));
    }

    // Its own process group, so the time limit ends whatever it started too.
    const auto ran =
        process::run(staged, {"--version"}, {.time_limit = version_check_limit, .own_process_group = true});
    if (!ran) return std::unexpected(fmt::format("the downloaded program won't run: {}", errno_text(ran.error())));
    if (ran->timed_out) {
        return std::unexpected(fmt::format("the downloaded program won't run: it didn't answer `--version` within {} s",
                                           version_check_limit.count() / 1000));
    }
    const std::string reported(tw::unicode::trim(tw::unicode::valid_utf8(ran->out)));
    if (reported != fmt::format("tw {}", version)) {
        return std::unexpected(
            fmt::format("the downloaded program reports '{}', expected 'tw {}'. Nothing was changed.", shown(reported),
                        shown(version)));
    }

    const auto exe = own_executable();
    if (!exe) return std::unexpected(exe.error());
    const fs::path& program = *exe;
    const fs::path folder = program.parent_path();
    const fs::path kept = folder / program_names.cli_kept;

    const bool was_running = recorder::recorder_pid(db_path).has_value();
    if (was_running) {
        if (auto stopped = cli::stop_recorder(db_path, true); !stopped) return stopped;
    }

    // What was run is what goes in.
    std::optional<SwapFailure> failed;
    if (const auto checked = files::read_file(staged); !checked) {
        failed = SwapFailure{SwapStep::created, checked.error()};
    } else if (auto swapped = swap_in(program, kept, *checked); !swapped) {
        failed = swapped.error();
    }
    if (failed) {
        const SwapFailure& f = *failed;
        // The old program never left its name, so on every failure it is in place.
        const std::string message =
            f.step == SwapStep::kept
                ? fmt::format("can't replace {}: {}", program.string(), errno_text(f.error))
                : fmt::format("couldn't write the new version, so the old one was put back: can't copy to {}: {}",
                              program.string(), errno_text(f.error));
        return std::unexpected(restart_recorder(was_running, program, db_path, message));
    }

    say(fmt::format("Updated {} to {}.", program.string(), shown(version)));
    if (was_running) {
        const auto restarted = process::run(program, start_args(db_path));
        say(restarted && restarted->succeeded() ? "Recording restarted."
                                                : "Couldn't restart recording. Run `tw start`.");
    }
    if (!program.has_parent_path() || !is_install_dir(folder)) {
        say("Note: this isn't the installed copy. Run `tw install` to put this version on your PATH.");
    }
    return {};
}

void install_gui(const fs::path& program_dir, std::string_view archive) {
    const fs::path gui = program_dir / program_names.gui;
    const fs::path kept = program_dir / program_names.gui_kept;
    struct stat st {};
    if (::lstat(gui.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;

    const auto bytes = unzip_entry(archive, program_names.gui);
    if (!bytes) {
        say(fmt::format("Couldn't unpack the desktop window: {}", bytes.error()));
        return;
    }
    if (!*bytes) return;

    if (auto swapped = swap_in(gui, kept, **bytes); !swapped) {
        const SwapFailure& f = swapped.error();
        say(f.step == SwapStep::kept
                ? fmt::format("Couldn't update the desktop window ({}). Close it and run `tw update` again.",
                              errno_text(f.error))
                : fmt::format("Couldn't write the new desktop window, so the old one was put back: {}",
                              errno_text(f.error)));
        return;
    }
    say("Desktop window updated. Reopen it to use the new version.");
}

}  // namespace tw::update
