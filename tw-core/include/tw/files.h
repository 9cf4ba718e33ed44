#pragma once
// Whole-file reading and replacing a file atomically: the one home for both.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::files {

// The whole content of a regular file. Anything else (a FIFO, a device, a folder) is refused with
// EINVAL before it is read, so a planted FIFO cannot hang the reader. The error is the errno value.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// read_file with the status of the very file read (fstat of the same descriptor), for a caller
// that needs its mode or identity too.
struct FileContent {
    std::string bytes;
    struct stat status {};
};
std::expected<FileContent, int> read_file_with_status(const std::filesystem::path& path);

// Writes all of `data` to the descriptor, going on after interruptions and short writes. The
// error is the errno value (EIO when the system takes nothing and reports no error).
std::expected<void, int> write_all(int fd, std::string_view data);

// Replaces `path` with `data` so that readers see the old content or the new, never a part: a
// temporary file beside it (O_CREAT | O_EXCL | O_NOFOLLOW, `mode`), written, flushed to disk,
// renamed over `path`, then the folder flushed. On failure the temporary file is removed and
// `path` is untouched. The folder must exist. The error is the errno value.
std::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents, each new one 0700: the data folder tells what every
// program did, which other users have no business reading. Folders that exist stay as they are.
// The error is the errno value.
std::expected<void, int> create_private_folders(const std::filesystem::path& dir);

}  // namespace tw::files
