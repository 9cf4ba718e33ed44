// What updates leave behind and its clean-up: real files in a folder, and a fake process table
// whose entries are the processes alive and whose exe links name the files they run.

#include "update_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tree.h"

namespace {

namespace fs = std::filesystem;
using tw::test::FakeTree;
using tw::update::remove_dead_staging_in;
using tw::update::remove_leftovers_in;

// Whether anything is at the path, a dangling link included.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Hands the file to another user (nobody), which only root may do; false when that can't be.
bool give_away(const fs::path& p) {
    if (::geteuid() != 0) {
        std::cout << "not run without root: a file of another user\n";
        return false;
    }
    return ::lchown(p.c_str(), 65534, 65534) == 0;
}

// proc/<entry>/exe names `program`, as the kernel's link names what a process runs.
void runs(const FakeTree& tree, const std::string& entry, const fs::path& program) {
    tree.mkdir("proc/" + entry);
    fs::create_symlink(program, tree.path("proc/" + entry + "/exe"));
}

TEST(UpdateLeftovers, AKeptCopyIsRemovedUnlessAProcessRunsThatVeryFile) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> running;  // process entry, file it runs
        bool cli_copy_stays;
        bool gui_copy_stays;
    };
    const Case cases[] = {
        {"nobody runs them", {}, false, false},
        {"a process runs tw.old", {{"4242", "bin/tw.old"}}, true, false},
        {"processes run both", {{"17", "bin/tw-gui.old"}, {"4242", "bin/tw.old"}}, true, true},
        {"a process runs it by another name", {{"17", "elsewhere/tw"}}, true, false},
        {"a process runs a copy of the same bytes", {{"17", "other/tw.old"}}, false, false},
        {"a process runs the new program", {{"17", "bin/tw"}}, false, false},
        {"an entry that is not a process", {{"self", "bin/tw.old"}, {"17x", "bin/tw-gui.old"}}, false, false},
    };
    for (const auto& c : cases) {
        FakeTree tree;
        for (const char* name : {"bin/tw", "bin/tw.old", "bin/tw-gui.old", "bin/tw.exe.old", "other/tw.old"}) {
            tree.write(name, "program");
        }
        tree.mkdir("elsewhere");
        fs::create_hard_link(tree.path("bin/tw.old"), tree.path("elsewhere/tw"));
        tree.mkdir("proc/1");  // a process whose exe cannot be read
        for (const auto& [entry, file] : c.running) runs(tree, entry, tree.path(file));

        const fs::path bin = tree.path("bin");
        remove_leftovers_in(bin, tree.path("proc"));
        EXPECT_EQ(present(bin / "tw.old"), c.cli_copy_stays) << c.what;
        EXPECT_EQ(present(bin / "tw-gui.old"), c.gui_copy_stays) << c.what;
        // Only the two kept names are ours to delete.
        EXPECT_TRUE(present(bin / "tw")) << c.what;
        EXPECT_TRUE(present(bin / "tw.exe.old")) << c.what;
        EXPECT_TRUE(present(tree.path("other/tw.old"))) << c.what;
    }
}

// Under a kept name, what is not a regular file is unlinked where that works: a link goes and what
// it names stays, even while a process runs that; a folder cannot be unlinked and stays.
TEST(UpdateLeftovers, WhatIsNotARegularFileIsUnlinkedWhereItCanBe) {
    struct Case {
        const char* what;
        std::function<void(const FakeTree&, const fs::path&)> plant;
        bool stays;
        const char* untouched;  // what must still be there besides
    };
    const Case cases[] = {
        {"a link to a program a process runs",
         [](const FakeTree& tree, const fs::path& at) {
             tree.write("target", "program");
             fs::create_symlink(tree.path("target"), at);
             runs(tree, "4242", tree.path("target"));
         },
         false, "target"},
        {"a dangling link", [](const FakeTree& tree, const fs::path& at) { fs::create_symlink(tree.path("gone"), at); },
         false, "bin"},
        {"a FIFO", [](const FakeTree&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false, "bin"},
        {"a folder", [](const FakeTree&, const fs::path& at) { fs::create_directories(at / "inside"); }, true,
         "bin/tw.old/inside"},
    };
    for (const auto& c : cases) {
        FakeTree tree;
        tree.mkdir("bin");
        tree.mkdir("proc");
        const fs::path at = tree.path("bin/tw.old");
        c.plant(tree, at);
        remove_leftovers_in(tree.path("bin"), tree.path("proc"));
        EXPECT_EQ(present(at), c.stays) << c.what;
        EXPECT_TRUE(present(tree.path(c.untouched))) << c.what;
    }
}

// A fresh file an update was writing beside a program goes once that update's process is gone;
// the program it was to replace stays, and so does everything that is not such a file of ours.
TEST(UpdateLeftovers, FreshFilesOfUpdatesThatDiedAreRemoved) {
    FakeTree tree;
    const fs::path bin = tree.path("bin");
    tree.mkdir("proc/17");  // the one update still alive
    const std::set<std::string> stay = {
        "tw",
        "tw-gui",
        ".tw-update-17-tw",         // its process is alive
        ".tw-update-x-tw",          // no process id
        ".tw-update-4242",          // no file name after the id
        "notes.tw-update-4242-tw",  // not one of ours
        ".tw-update-4242-folder",   // a folder
    };
    for (const auto& name : stay) tree.write("bin/" + name, "kept");
    fs::remove(bin / ".tw-update-4242-folder");
    tree.mkdir("bin/.tw-update-4242-folder");
    for (const char* gone : {".tw-update-4242-tw", ".tw-update-4242-tw.old", ".tw-update-99-tw-gui"}) {
        tree.write(std::string("bin/") + gone, "half written");
    }
    fs::create_symlink(tree.path("elsewhere"), bin / ".tw-update-4243-tw");
    tree.write("elsewhere", "not ours to touch");

    std::set<std::string> want = stay;
    tree.write("bin/.tw-update-4244-tw", "another user's");
    if (give_away(bin / ".tw-update-4244-tw")) want.insert(".tw-update-4244-tw");

    remove_leftovers_in(bin, tree.path("proc"));
    EXPECT_EQ(names_in(bin), want);
    EXPECT_TRUE(present(tree.path("elsewhere")));
}

TEST(UpdateLeftovers, StagingFoldersOfUpdatesThatDiedAreRemovedWithTheirContent) {
    FakeTree tree;
    const fs::path tmp = tree.path("tmp");
    tree.mkdir("proc/17");
    tree.write("tmp/tw-update-4242/tw", "staged");  // died
    tree.write("tmp/tw-update-4245/tw", "staged");  // died
    tree.write("tmp/tw-update-17/tw", "staged");    // alive
    tree.write("tmp/tw-update-4242x/tw", "not ours");
    tree.write("tmp/tw-update-/tw", "not ours");
    tree.write("tmp/tw-update-4243", "a file");
    tree.write("elsewhere/inside", "not ours to touch");
    fs::create_directory_symlink(tree.path("elsewhere"), tmp / "tw-update-4244");
    std::set<std::string> want = {"tw-update-17", "tw-update-4242x", "tw-update-", "tw-update-4243", "tw-update-4244"};
    tree.mkdir("tmp/tw-update-4246");
    if (give_away(tmp / "tw-update-4246")) want.insert("tw-update-4246");

    remove_dead_staging_in(tmp, tree.path("proc"));
    EXPECT_EQ(names_in(tmp), want);
    EXPECT_TRUE(present(tree.path("elsewhere/inside")));
    EXPECT_TRUE(present(tmp / "tw-update-17" / "tw"));
}

}  // namespace
