#pragma once
// The start-up clean-up after an update: the copies it kept of the programs it replaced (tw.old,
// tw-gui.old) are deleted once no process runs them.

#include <filesystem>

namespace tw::update {

// Deletes the kept copies in `program_dir`; processes are looked up below `proc_root`. A copy that
// a process runs (its exe link names that very file) is kept: unlink would take away the program
// an update in progress runs from, and the recorder it restarts runs this clean-up too. Anything
// else under a kept name is unlinked where it can be (a link goes, not what it names; a folder
// stays). Every failure is ignored.
void remove_leftovers_in(const std::filesystem::path& program_dir, const std::filesystem::path& proc_root);

// remove_leftovers_in beside the running executable, with this machine's /proc.
void remove_leftovers();

}  // namespace tw::update
