// Taking the programs out of a release archive.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_stage.h"
#include "zip_maker.h"

namespace {

using tw::test::make_zip;
using tw::test::ZipEntry;
using tw::update::unzip_entry;

// Three outcomes are told apart. A non-empty error means the call must fail with that text. With
// an empty error the call must succeed, and bytes then says whether an entry was found or the
// search ended with nothing.
struct Want {
    std::optional<std::string> bytes;  // the entry found, or none
    std::string error;                 // else this error
};

TEST(UpdateUnzip, FindsTheFirstSafeEntryOfThatName) {
    const std::string big(3 << 20, 'b');
    const struct {
        const char* what;
        std::vector<ZipEntry> entries;
        // Matched against the whole last part of an entry's path, with letter case: "tw-v0.6.0/tw"
        // answers to "tw", while "tw.old" doesn't answer to "tw.o".
        const char* name;
        Want want;
    } cases[] = {
        {"at the root", {{"tw", "new"}}, "tw", {"new", ""}},
        {"in a folder", {{"tw-v0.6.0/tw-gui", "gui"}, {"tw-v0.6.0/tw", "cli"}}, "tw", {"cli", ""}},
        {"deeper down", {{"bin/x/tw", "deep"}}, "tw", {"deep", ""}},
        {"the other program", {{"tw-v0.6.0/tw", "cli"}, {"tw-v0.6.0/tw-gui", "gui"}}, "tw-gui", {"gui", ""}},
        {"the first of two", {{"a/tw", "first"}, {"b/tw", "second"}}, "tw", {"first", ""}},
        {"letter case counts", {{"TW", "upper"}, {"Tw", "mixed"}}, "tw", {std::nullopt, ""}},
        {"a longer name is another name", {{"tw.old", "x"}, {"tw/", ""}, {"xtw", "y"}}, "tw.o", {std::nullopt, ""}},
        {"climbing out is skipped", {{"../tw", "evil"}, {"tw", "good"}}, "tw", {"good", ""}},
        {"climbing out further down too", {{"a/../../tw", "evil"}}, "tw", {std::nullopt, ""}},
        {"climbing within stays inside", {{"a/../tw", "inside"}}, "tw", {"inside", ""}},
        {"absolute is skipped", {{"/abs/tw", "evil"}, {"ok/tw", "good"}}, "tw", {"good", ""}},
        {"a name ending in .. names no file", {{"tw/..", ""}}, "tw", {std::nullopt, ""}},
        {"no entries", {}, "tw", {std::nullopt, ""}},
        {"deflated content", {{"tw", big}}, "tw", {big, ""}},
        {"stored content", {{"tw", "plain", true}}, "tw", {"plain", ""}},
        {"an encrypted entry ends the search",
         {{"notes", "secret", false, true}, {"tw", "new"}},
         "tw",
         {std::nullopt, "No password provided"}},
    };
    for (const auto& c : cases) {
        const auto got = unzip_entry(make_zip(c.entries), c.name);
        // Looked at first, because an error case also has no bytes and would otherwise read as
        // "not found".
        if (!c.want.error.empty()) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.want.error) << c.what;
            continue;
        }
        // Tests the call, not the entry: a search that finds nothing still succeeds and holds
        // nullopt, which the comparison below then checks.
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.want.bytes) << c.what;
    }
}

TEST(UpdateUnzip, DamagedArchivesAreErrors) {
    const auto not_zip = unzip_entry("this is an HTML error page, not a zip", "tw");
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error(), "the download isn't a valid zip: Not a zip archive");

    // A stored entry's bytes lie in the archive as written; change one and its CRC fails.
    std::string archive = make_zip({{"other", "OTHER-CONTENT", true}, {"tw", "PROGRAM-CONTENT", true}});
    const std::size_t at = archive.find("PROGRAM-CONTENT");
    ASSERT_NE(at, std::string::npos);
    archive[at] = 'p';
    const auto crc = unzip_entry(archive, "tw");
    ASSERT_FALSE(crc);
    EXPECT_EQ(crc.error(), "CRC error");
    // Only the entry that is read is checked.
    const std::size_t other = archive.find("OTHER-CONTENT");
    // The damage moves to the other entry: its first letter is changed and the 'P' of "tw" put
    // back. Both edits keep the length, so the position found earlier still holds.
    archive[other] = 'o';
    archive[at] = 'P';
    const auto fine = unzip_entry(archive, "tw");
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(*fine, "PROGRAM-CONTENT");

    // The limit counts unpacked bytes and is inclusive: 67,108,865 zeros are refused although they
    // deflate to a small archive, and 67,108,864 pass.
    const auto huge = unzip_entry(make_zip({{"tw", std::string(64 * 1024 * 1024 + 1, '\0')}}), "tw");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "tw in the download is larger than 64 MiB");
    const auto limit = unzip_entry(make_zip({{"tw", std::string(64 * 1024 * 1024, '\0')}}), "tw");
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ((*limit)->size(), 64U * 1024 * 1024);
}

}  // namespace
