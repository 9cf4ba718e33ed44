#pragma once
// The recorder's pid file and the answer to "is a recorder running, and which pid". Both programs
// ask this: `tw` before it starts or stops one, the window for its recorder button.
//
// The recorder claims its pid file with an exclusive lock, taken on the file in place (never on a
// copy renamed over it, so the locked file and the file readers open are one), before it checks
// anything and held for its whole run. Only the holder writes the file: it is empty while the
// recorder starts and again once it is on its way out, and holds its pid while it records. The
// lock is an open-file-description lock: the kernel drops it when the recorder ends, however it
// ends, and no other descriptor of the same process can drop it by closing.
//
// The locks are held on single bytes of the file, which say three things without writing to the
// disk (a full disk must not keep them from being said), and end with whoever holds them:
//   byte 0             the claim: a write lock, held by the recorder for its whole run;
//   byte 1             a stop in progress: read locks, held by each `tw stop` from before it
//                      signals the recorder until the recorder has gone;
//   byte 256 + code    the recorder's last write failed: a write lock held by the recorder, on
//                      one byte whose offset says the failure's code (0: none to tell).
// A recorder of an earlier build locks the whole file: it is claimed, neither stopping nor failing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "tw/fd.h"
#include "tw/platform/process_facts.h"

namespace tw::recorder {

using platform::ProcessFacts;

// The database path with its extension replaced by "pid" (tw.db -> tw.pid); a name without an
// extension gets ".pid" appended.
std::filesystem::path pid_file(const std::filesystem::path& db_path);

// A pid as the file holds it: optional "+", decimal digits, surrounding white space allowed.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// Which file a path names.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The recorder's claim on its pid file. Dropping it closes the file, which ends the lock.
class PidFileClaim {
public:
    struct Refused {
        bool held = false;  // another process holds the claim
        int err = 0;        // else why the file could not be claimed (errno)
    };

    // Opens the pid file in place (created 0600 when missing; never through a symbolic link, and
    // nothing but a regular file) and locks it without waiting. A file that the path stops naming
    // while it is being claimed (its old recorder removed it) is given up and the path tried again.
    static std::expected<PidFileClaim, Refused> take(const std::filesystem::path& pid_path);

    // Writes our pid as the file's whole content: from now on readers find a running recorder.
    std::expected<void, int> announce(std::uint32_t pid) const;
    // Empties the file: readers then see a recorder on its way out, not a running one.
    void withdraw() const;
    // Whether the path still names the claimed file.
    bool still_named() const;
    // Deletes the file if the path still names it; the lock lasts until the claim is dropped.
    void remove() const;
    // Says that the last write failed, with a code of 1 to 255 (0 when there is none to tell), or
    // with nullopt that it succeeded. Each call is one lock call; call it only when this changes.
    void report_write_failure(std::optional<int> code) const;

    int fd() const { return fd_.get(); }
    FileId id() const { return id_; }

private:
    PidFileClaim(Fd fd, std::filesystem::path path, FileId id) : fd_(std::move(fd)), path_(std::move(path)), id_(id) {}

    Fd fd_;
    std::filesystem::path path_;
    FileId id_;
};

// A stop in progress, held from before the recorder is signalled until it has gone. Dropping it
// ends the mark.
class StopMark {
public:
    // Marks the claimed file, when the path still names it; absent when it cannot be marked (the
    // file went, or a recorder of an earlier build holds all of it), and the stop goes on unmarked.
    static std::optional<StopMark> place(const std::filesystem::path& pid_path, FileId file);

private:
    explicit StopMark(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// Deletes the pid file of a recorder that has ended: only while the path still names that very
// file and after claiming it, so a recorder that has claimed it since keeps it.
void remove_if_unclaimed(const std::filesystem::path& pid_path, FileId file);

struct RecorderCheck {
    std::uint32_t own_pid = 0;
    uid_t own_uid = 0;
};

// Whether the process named by a claimed pid file counts as the running recorder: not ourselves,
// the same user, not a zombie, a name beginning with "tw" (any case), and holding that very file
// open.
bool counts_as_recorder(std::uint32_t pid, const ProcessFacts& p, const RecorderCheck& c);

// What the pid file of a database says.
struct RecorderState {
    // A recorder has claimed the pid file: it is starting, running or on its way out.
    bool claimed = false;
    // The running recorder: the claim is held and the pid it announced checks out.
    std::optional<std::uint32_t> pid;
    FileId file;  // the claimed file, when claimed
    // A `tw stop` is ending the running recorder: it goes within the stop's own time limit.
    bool stopping = false;
    // The running recorder's last write failed, with this code (0: none to tell).
    std::optional<int> write_failure;
};

// The state of this database's recorder, looking processes up below proc_root.
RecorderState recorder_state_in(const std::filesystem::path& db_path, const std::filesystem::path& proc_root);
RecorderState recorder_state(const std::filesystem::path& db_path);

// The pid of the running recorder of this database, if there is one.
std::optional<std::uint32_t> recorder_pid_in(const std::filesystem::path& db_path,
                                             const std::filesystem::path& proc_root);
std::optional<std::uint32_t> recorder_pid(const std::filesystem::path& db_path);

}  // namespace tw::recorder
