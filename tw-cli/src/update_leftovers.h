#pragma once
// What an update leaves behind, and the clean-up of it: the copies it kept of the programs it
// replaced (tw.old, tw-gui.old), deleted at every start once no process runs them; the new
// programs it was writing beside their targets and the staging folders of updates that died
// before they were done.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::update {

// The name under which the update with process id `pid` writes the next content of the file
// `name` beside it before renaming it into place: ".tw-update-{pid}-{name}".
std::string fresh_name(std::string_view name, pid_t pid);

// The staging folder's name in the temporary folder: "tw-update-{pid}".
std::string staging_name(pid_t pid);

// Cleans `program_dir`; processes are looked up below `proc_root`. A kept copy that a process
// runs (its exe link names that very file) is kept: unlink would take away the program an update
// in progress runs from, and the recorder it restarts runs this clean-up too. Anything else under
// a kept name is unlinked where it can be (a link goes, not what it names; a folder stays). The
// fresh files of updates whose process is gone are unlinked when they belong to this user: the
// program each was to replace is still in place. Every failure is ignored.
void remove_leftovers_in(const std::filesystem::path& program_dir, const std::filesystem::path& proc_root);

// remove_leftovers_in beside the running executable, with this machine's /proc.
void remove_leftovers();

// Removes from `temp_dir` the staging folders of updates whose process is gone: only real
// folders (not links) of this user. Every failure is ignored.
void remove_dead_staging_in(const std::filesystem::path& temp_dir, const std::filesystem::path& proc_root);

}  // namespace tw::update
