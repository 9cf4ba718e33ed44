// The fix history file: its exact text, the strict whole-file loader, the form earlier versions
// wrote, and saves and loads that never lose the history.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix_history.h"
#include "fix_test_support.h"
#include "temp_dir.h"
#include "tw/text.h"

namespace {

namespace fs = std::filesystem;
using tw::fix::Batch;
using tw::fix::Measure;
using tw::test::read_file;
using tw::test::SmallDisk;
using tw::test::TempDir;
using tw::test::write_bytes;

// Checks the fix history end to end: how batches turn into JSON text, what the strict reader takes
// or refuses, and how the file beside the database is saved, loaded and moved aside. One sample
// exists three times, as this text, as the same text in the earlier form and as a Batch in memory,
// and the tests compare them with each other. Some tests call encode_batches and decode_batches on
// strings alone; others go through save_batches and load_batches in a temporary folder of their
// own. The text here is compared byte for byte, so its indentation, member order and lack of a
// final newline are part of the format.
const std::string example =
    R"([
  {
    "ts": 1718000000,
    "actions": [
      {
        "kind": "Priority",
        "name": "onedrive.exe",
        "nice_before": [
          [
            812,
            0
          ]
        ]
      }
    ],
    "before": {
      "cpu_pct": 63.5,
      "freq_pct": 41.0,
      "top": [
        [
          "onedrive.exe",
          38.25
        ]
      ],
      "mem_pct": 71.0,
      "top_mem": [
        [
          "onedrive.exe",
          950.5
        ]
      ]
    },
    "after": {
      "cpu_pct": 40.0,
      "freq_pct": 44.5,
      "top": [
        [
          "onedrive.exe",
          30.0
        ]
      ],
      "mem_pct": 70.5,
      "top_mem": [
        [
          "onedrive.exe",
          948.0
        ]
      ]
    }
  }
])";

// The example in the form earlier versions wrote: the priority class 32 for nice 0.
std::string earlier_form(std::string text) {
    // The spaces must match the layout of the example exactly. If the fragment isn't found, find
    // gives npos and replace throws std::out_of_range, here while the globals are still being
    // built and before a single test runs.
    const std::string now = "\"nice_before\": [\n          [\n            812,\n            0\n";
    text.replace(text.find(now), now.size(), "\"pids\": [\n          [\n            812,\n            32\n");
    return text;
}
// Built from the example when the program starts, so it has to stay below it: globals of one
// source file are initialised in the order they are written.
const std::string earlier_example = earlier_form(example);

// The sample text as a value. Measure is filled by position in the order cpu, mem, freq, top,
// top_mem, while the file has freq_pct and top before mem_pct. So 71.0 comes second here but
// fourth in the text; swapping two of these floats still compiles and shows up only as a failed
// comparison.
Batch example_batch() {
    Batch b;
    b.ts = 1718000000;
    b.actions = {tw::fix::Priority{"onedrive.exe", {{812, 0}}}};
    b.before = Measure{63.5f, 71.0f, 41.0f, {{"onedrive.exe", 38.25f}}, {{"onedrive.exe", 950.5}}};
    b.after = Measure{40.0f, 70.5f, 44.5f, {{"onedrive.exe", 30.0f}}, {{"onedrive.exe", 948.0}}};
    return b;
}

// One batch of every kind, with values that need their own width to come back exactly.
std::vector<Batch> every_kind() {
    // A negative time, then c with the largest 64-bit time and no second measure, so both ends of
    // the optional part are covered.
    Batch b;
    b.ts = -5;
    // The pairs hold a process id and its nice value, and they reach the ends of what the loader
    // takes: ids 0 and 4294967295, nice -20 and 19. The first name needs a quote, a backslash, a
    // tab and a control character escaped; the second must pass through as plain UTF-8.
    b.actions = {
        tw::fix::Priority{"a \"quoted\" \\ name\t\x01", {{0, 0}, {4294967295u, -20}, {7, 19}}},
        tw::fix::Priority{"漢字", {{7, 5}}},
        tw::fix::PowerPlan{"power-saver", "balanced"},
        tw::fix::Startup{"nextcloud.desktop"},
    };
    // Order matters in the list of shares: EveryKindAndWidthComesBackExactly looks up -0.0 at
    // index 2 and 7.038531e-26 at index 3. New values belong at the end.
    b.before = Measure{0.1f,
                       99.99f,
                       std::nullopt,
                       {{"x", 1e-7f}, {"y", 16777216.0f}, {"z", -0.0f}, {"u", 7.038531e-26f}},
                       {{"x", 0.1}, {"y", 1e300}, {"z", std::numeric_limits<double>::denorm_min()}}};
    // Appended after the list, so the indexes used by the test don't move. These are the largest
    // finite float and the smallest one above zero.
    b.before.top.emplace_back("w", std::numeric_limits<float>::max());
    b.before.top.emplace_back("v", std::numeric_limits<float>::denorm_min());
    Batch c = example_batch();
    c.after.reset();
    c.ts = std::numeric_limits<std::int64_t>::max();
    return {b, c};
}

// Saving is compared with the sample text, loading with the sample batch. Using both sides
// matters: a writer and a reader that shared the same mistake would still agree with each other.
TEST(FixHistoryFile, ExampleIsWrittenByteForByte) {
    TempDir dir;
    // No database is ever created here. Its path only tells save_batches and load_batches in which
    // folder fixes.json lies.
    const fs::path db = dir.path() / "tw.db";
    const std::vector<Batch> batches{example_batch()};
    ASSERT_TRUE(tw::fix::save_batches(db, batches));
    EXPECT_EQ(read_file(dir.path() / "fixes.json"), example);

    // The recording stays with its user.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "fixes.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; what remains must be read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(tw::fix::load_batches(db), batches);
    // Load and save once more: a history that is only read and written back must not change by a
    // byte.
    ASSERT_TRUE(tw::fix::save_batches(db, tw::fix::load_batches(db).value()));
    EXPECT_EQ(read_file(dir.path() / "fixes.json"), example);

    // An empty history is still written, as the two characters of an empty array. The old content
    // must be gone, and reading it gives an empty list, not an error.
    ASSERT_TRUE(tw::fix::save_batches(db, {}));
    EXPECT_EQ(read_file(dir.path() / "fixes.json"), "[]");
    EXPECT_EQ(tw::fix::load_batches(db), std::vector<Batch>{});
}

// Works on strings only, without a file. The value must survive the round trip, and the text must
// have the exact spelling listed further down, since a reader could accept several spellings of
// one number.
TEST(FixHistoryFile, EveryKindAndWidthComesBackExactly) {
    const auto batches = every_kind();
    const std::string text = tw::fix::encode_batches(batches);
    const auto back = tw::fix::decode_batches(text);
    ASSERT_TRUE(back) << text;
    // Asserted before the elements are used, because the checks below index into the first batch.
    ASSERT_EQ(back->size(), batches.size());
    EXPECT_EQ(*back, batches);
    // Equality of floats treats -0 as 0; the sign must survive too.
    EXPECT_TRUE(std::signbit((*back)[0].before.top[2].second));
    // Its nearest double rounds to the next float; the one written comes back all the same.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[0].before.top[3].second),
              std::bit_cast<std::uint32_t>(7.038531e-26f));
    // Encoding what was decoded gives the same text, so repeated loads and saves don't let the
    // numbers drift.
    EXPECT_EQ(tw::fix::encode_batches(*back), text);

    // Each float at its own width in its shortest form, with a decimal point.
    for (const char* written :
         {"\"cpu_pct\": 0.1,", "\"mem_pct\": 99.99,", "\"freq_pct\": null,", "1e-07\n", "16777216.0\n", "-0.0\n",
          "3.4028235e+38\n", "7.038531e-26\n", "1e-45\n", "\"kind\": \"PowerPlan\",\n",
          "\"old_profile\": \"power-saver\",\n", "\"new_profile\": \"balanced\"\n", "\"nice_before\": [\n", "-20\n",
          "\"漢字\"", "\"a \\\"quoted\\\" \\\\ name\\t\\u0001\""}) {
        // The numbers searched for end in the comma or newline that follows them in the file.
        // Without it "0.1" would also be found inside a longer spelling such as
        // 0.10000000149011612.
        EXPECT_NE(text.find(written), std::string::npos) << written;
    }
    // This is 0.1f widened to a double and printed in full. Finding it would mean that floats are
    // formatted as doubles, which is 17 digits where 0.1 is enough.
    EXPECT_EQ(text.find("0.10000000149011612"), std::string::npos);
    EXPECT_EQ(text.back(), ']');
}

TEST(FixHistoryFile, FloatsReadBackBitForBit) {
    // A sweep over the bit patterns of both widths, tiny, huge and in between.
    Batch b;
    // The step is 2^20 + 3, which gives 4096 patterns: the 2^20 walks through sign, exponent and
    // upper fraction bits, the 3 shifts the low bits a little each time. The counter has 64 bits
    // because the bound is 2^32; a 32-bit one would wrap round and never reach it.
    for (std::uint64_t bits = 0; bits < 0x100000000ULL; bits += 0x100003) {
        float f = 0;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, sizeof f);
        // Infinities and NaNs have no JSON form and are written as 0, so they could not come back
        // bit for bit. NumbersThatJsonCannotHoldAreWrittenAsZero covers them.
        if (!std::isfinite(f)) continue;
        double d = 0;
        const std::uint64_t b64 = bits * 0x80001ULL;
        std::memcpy(&d, &b64, sizeof d);
        b.before.top.emplace_back("f", f);
        if (std::isfinite(d)) b.before.top_mem.emplace_back("d", d);
    }
    const auto back = tw::fix::decode_batches(tw::fix::encode_batches(std::vector<Batch>{b}));
    ASSERT_TRUE(back);
    const Measure& m = (*back)[0].before;
    // Equal lengths first, or the loops below could read past the end of the shorter list.
    ASSERT_EQ(m.top.size(), b.before.top.size());
    ASSERT_EQ(m.top_mem.size(), b.before.top_mem.size());
    for (std::size_t i = 0; i < m.top.size(); ++i) {
        // Bits are compared, not values: == would let a lost sign of zero pass.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(m.top[i].second), std::bit_cast<std::uint32_t>(b.before.top[i].second));
    }
    for (std::size_t i = 0; i < m.top_mem.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(m.top_mem[i].second),
                  std::bit_cast<std::uint64_t>(b.before.top_mem[i].second));
    }
}

// A reading that isn't finite must not cost the user the history. Written as is, NaN or infinity
// would make the file invalid JSON, and the loader refuses a file as a whole.
TEST(FixHistoryFile, NumbersThatJsonCannotHoldAreWrittenAsZero) {
    TempDir dir;
    const fs::path db = dir.path() / "tw.db";
    Batch b = example_batch();
    b.before.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    // The optional is set, but to infinity. It comes back as 0, not as absent: null in the file is
    // only for a frequency that was never there.
    b.before.freq_pct = std::numeric_limits<float>::infinity();
    b.before.top[0].second = std::numeric_limits<float>::quiet_NaN();
    b.after->top_mem[0].second = -std::numeric_limits<double>::infinity();
    ASSERT_TRUE(tw::fix::save_batches(db, std::vector<Batch>{b}));
    const auto loaded = tw::fix::load_batches(db).value();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].before.cpu_pct, 0.0f);
    EXPECT_EQ(loaded[0].before.freq_pct, 0.0f);
    EXPECT_EQ(loaded[0].before.top[0].second, 0.0f);
    EXPECT_EQ(loaded[0].after->top_mem[0].second, 0.0);
    // The replaced numbers leave the rest of the batch alone, above all the actions.
    EXPECT_EQ(loaded[0].actions, b.actions);
}

// File names can hold any bytes, but the loader refuses text that is not UTF-8. The encoder
// therefore has to replace the bad byte, or the program could not read its own file. One byte ff
// becomes the three bytes EF BF BD, the replacement character U+FFFD, so the name does not come
// back as it was.
TEST(FixHistoryFile, NameThatIsNotUtf8StillGivesAReadableFile) {
    Batch b = example_batch();
    b.actions = {tw::fix::Startup{"bad\xff.desktop"}};
    const auto back = tw::fix::decode_batches(tw::fix::encode_batches(std::vector<Batch>{b}));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<tw::fix::Startup>((*back)[0].actions[0]).name, "bad\xEF\xBF\xBD.desktop");
}

// A batch object with `members` spliced in before "ts" and "before" replaced when asked.
std::string batch_text(const std::string& action, const std::string& measure = R"({"cpu_pct": 1, "top": []})",
                       const std::string& extra = "") {
    // Doubled braces are literal ones for fmt. `extra` goes in right after the opening brace and
    // must bring its own comma: `"ts": 1, ` gives [{"ts": 1, "ts": 1, "actions": ..., a batch with
    // a duplicate member. The result is a whole file, an array of one batch.
    return fmt::format(R"([{{{}"ts": 1, "actions": [{}], "before": {}}}])", extra, action, measure);
}

// One fault anywhere refuses the whole text; the batches before it are not handed out either.
TEST(FixHistoryFile, LoaderReadsTheWholeFileOrNothing) {
    // Stands in wherever the fault is in the batch or in the measure, so that the action can't be
    // the reason for the refusal.
    const std::string good_action = R"({"kind": "Startup", "name": "a.desktop"})";
    // Ends in the bracket of the outer array. The case with two batches cuts off that last
    // character, appends a second batch without "before" and closes the array again.
    const std::string valid = batch_text(good_action);
    struct Case {
        const char* what;
        std::string text;
    };
    // Limits are tried one step outside: time 9223372036854775808 is 2^63, pid 4294967296 is 2^32,
    // nice -21 and 20 lie just beyond -20 to 19. Whole numbers are judged by their spelling, so
    // 1.0 is refused for a pid and for "ts" although its value is whole. Duplicates count even
    // inside members the loader otherwise skips. The nesting case puts 64 arrays inside the outer
    // array, the batch and the measure, 67 levels in all.
    const Case empty_cases[] = {
        {"empty", ""},
        {"blank", " \n\t "},
        {"object at the top", "{}"},
        {"text after the value", "[] x"},
        {"second value", "[] []"},
        {"byte-order mark", "\xEF\xBB\xBF" + valid},
        {"not JSON", "[{"},
        {"comment", "/* */ []"},
        {"unknown kind", batch_text(R"({"kind": "Unknown", "name": "a"})")},
        {"kind in another case", batch_text(R"({"kind": "startup", "name": "a"})")},
        {"valid batch, then one without before", valid.substr(0, valid.size() - 1) + R"(, {"ts": 2, "actions": []}])"},
        {"no ts", R"([{"actions": [], "before": {"cpu_pct": 1, "top": []}}])"},
        {"ts a fraction", R"([{"ts": 1.0, "actions": [], "before": {"cpu_pct": 1, "top": []}}])"},
        {"ts beyond 64 bits", R"([{"ts": 9223372036854775808, "actions": [], "before": {"cpu_pct": 1, "top": []}}])"},
        {"no actions", R"([{"ts": 1, "before": {"cpu_pct": 1, "top": []}}])"},
        {"no kind", batch_text(R"({"name": "a.desktop"})")},
        {"earlier form: a field of the kind missing",
         batch_text(R"({"kind": "PowerPlan", "old_guid": "a1841308-3541-4fab-bc81-f71556f20b4a", "old_name": "", )"
                    R"("new_guid": "381b4222-f694-41f0-9685-ff5bb260df2e"})")},
        {"duplicate member in an action", batch_text(R"({"kind": "Startup", "name": "a", "name": "b"})")},
        {"duplicate member in a batch", batch_text(good_action, R"({"cpu_pct": 1, "top": []})", R"("ts": 1, )")},
        {"duplicate member in a measure", batch_text(good_action, R"({"cpu_pct": 1, "top": [], "cpu_pct": 2})")},
        {"duplicate unknown member", batch_text(good_action, R"({"cpu_pct": 1, "top": [], "x": 1, "x": 2})")},
        {"duplicate member inside an unknown one",
         batch_text(good_action, R"({"cpu_pct": 1, "top": [], "note": [{"x": 1, "x": 2}]})")},
        {"negative pid", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[-1, 0]]})")},
        {"fraction pid", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1.5, 0]]})")},
        {"pid written 1.0", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1.0, 0]]})")},
        {"pid pair of three", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1, 0, 3]]})")},
        {"pid pair of one", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1]]})")},
        {"pid beyond 32 bits", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[4294967296, 0]]})")},
        {"pid as text", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [["1", 0]]})")},
        {"nice below -20", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1, -21]]})")},
        {"nice above 19", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1, 20]]})")},
        {"nice a fraction", batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1, 0.5]]})")},
        {"no processes at all", batch_text(R"({"kind": "Priority", "name": "a"})")},
        {"processes in both forms",
         batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[1, 0]], "pids": [[1, 32]]})")},
        {"earlier form: a class other than normal",
         batch_text(R"({"kind": "Priority", "name": "a", "pids": [[1, 64]]})")},
        {"earlier form: negative pid", batch_text(R"({"kind": "Priority", "name": "a", "pids": [[-1, 32]]})")},
        {"memory priority, never made here", batch_text(R"({"kind": "MemPriority", "name": "a", "pids": [[1, 5]]})")},
        {"profile not a string", batch_text(R"({"kind": "PowerPlan", "old_profile": 1, "new_profile": "balanced"})")},
        {"only one profile", batch_text(R"({"kind": "PowerPlan", "old_profile": "power-saver"})")},
        {"earlier form: a scheme without a profile",
         batch_text(R"({"kind": "PowerPlan", "old_guid": "0000", "old_name": "", "new_guid": )"
                    R"("381b4222-f694-41f0-9685-ff5bb260df2e", "new_name": ""})")},
        {"no cpu_pct", batch_text(good_action, R"({"top": []})")},
        {"no top", batch_text(good_action, R"({"cpu_pct": 1})")},
        {"null cpu_pct", batch_text(good_action, R"({"cpu_pct": null, "top": []})")},
        {"null mem_pct", batch_text(good_action, R"({"cpu_pct": 1, "top": [], "mem_pct": null})")},
        {"share as text", batch_text(good_action, R"({"cpu_pct": 1, "top": [["a", "1"]]})")},
        {"name as number", batch_text(good_action, R"({"cpu_pct": 1, "top": [[1, 1]]})")},
        {"pair of three", batch_text(good_action, R"({"cpu_pct": 1, "top": [["a", 1, 2]]})")},
        {"memory beyond 64-bit floats",
         batch_text(good_action, R"({"cpu_pct": 1, "top": [], "top_mem": [["a", 1e400]]})")},
        {"record as an array", R"([[1, [], {"cpu_pct": 1, "top": []}, null]])"},
        {"invalid UTF-8", batch_text(R"({"kind": "Startup", "name": "a)"
                                     "\xff"
                                     R"("})")},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
        {"nesting deeper than 64 inside an unknown member",
         batch_text(good_action,
                    R"({"cpu_pct": 1, "top": [], "note": )" + std::string(64, '[') + std::string(64, ']') + "}")},
    };
    // First the decoder alone, then the same texts again through a file, where the error must also
    // carry the damaged flag and one fixed message, whatever the fault was.
    for (const auto& c : empty_cases) EXPECT_FALSE(tw::fix::decode_batches(c.text)) << c.what;

    TempDir dir;
    for (const auto& c : empty_cases) {
        // Each text replaces the one before it under the same name, so a single folder serves all
        // the cases.
        write_bytes(dir.path() / "fixes.json", c.text);
        const auto loaded = tw::fix::load_batches(dir.path() / "tw.db");
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_TRUE(loaded.error().damaged) << c.what;
        EXPECT_EQ(loaded.error().text,
                  (dir.path() / "fixes.json").string() + " can't be read as a fix history: it is cut short or damaged")
            << c.what;
    }
    // No file is no history, and nothing is wrong.
    EXPECT_EQ(tw::fix::load_batches(dir.path() / "missing" / "tw.db"), std::vector<Batch>{});
}

TEST(FixHistoryFile, LoaderAcceptsWhatTheFormatAllows) {
    // Uses EXPECT, since ASSERT returns without a value and can't stand in a lambda that returns a
    // Batch. On failure an empty Batch comes back, so the checks that follow fail in the ordinary
    // way and nothing is dereferenced that isn't there.
    const auto one = [](const std::string& text) {
        auto b = tw::fix::decode_batches(text);
        EXPECT_TRUE(b) << text;
        return b && b->size() == 1 ? (*b)[0] : Batch{};
    };
    // Blanks around and inside the array are fine, unlike the blank text without a value that the
    // previous test has refused.
    EXPECT_EQ(tw::fix::decode_batches(" [ ] \n"), std::vector<Batch>{});

    // "kind" at any position, unknown members anywhere, with values of any shape.
    const Batch kind_last = one(batch_text(
        R"({"name": "a", "note": {"deep": [[{"x": 1, "y": 2}]]}, "nice_before": [[5, 0], [6, -3]], "kind": "Priority"})",
        R"({"top": [], "cpu_pct": 1, "note": "x"})", R"("note": [1, 2], )"));
    // Asserted because the next line takes the first action. The kind decides which fields an
    // action needs, yet here it comes last, so the reader can't depend on meeting it first.
    ASSERT_EQ(kind_last.actions.size(), 1u);
    EXPECT_EQ(kind_last.actions[0], tw::fix::Action(tw::fix::Priority{"a", {{5, 0}, {6, -3}}}));

    // No mem_pct, top_mem, freq_pct or after: 0, empty, absent, absent.
    const Batch sparse =
        one(batch_text(R"({"kind": "Startup", "name": "a.desktop"})", R"({"cpu_pct": 12, "top": [["a", 3]]})"));
    // "cpu_pct" and "top" are the members a measure can't do without;
    // LoaderReadsTheWholeFileOrNothing has a refused text for each of them missing.
    EXPECT_EQ(sparse.before, (Measure{12.0f, 0.0f, std::nullopt, {{"a", 3.0f}}, {}}));
    EXPECT_FALSE(sparse.after);

    // Null means absent for "freq_pct" and "after" only. For "cpu_pct" and "mem_pct" it refuses
    // the file, even though "mem_pct" may be left out.
    const Batch nulls = one(R"([{"ts": -3, "actions": [], "before": {"cpu_pct": 1e1, "freq_pct": null, "top": []},
                                "after": null}])");
    EXPECT_EQ(nulls.ts, -3);
    EXPECT_EQ(nulls.before.cpu_pct, 10.0f);
    EXPECT_FALSE(nulls.before.freq_pct);
    EXPECT_FALSE(nulls.after);

    // A share beyond the float range is infinite, as a wider reading rounds it; "-0" is pid 0.
    const Batch wide = one(batch_text(R"({"kind": "Priority", "name": "a", "nice_before": [[-0, -0]]})",
                                      R"({"cpu_pct": 1e50, "top": [["a", 0.1]], "mem_pct": 1e-50})"));
    // 1e50 is beyond the largest float, about 3.4e38, and 1e-50 is below the smallest, about
    // 1.4e-45, hence infinity and 0. Both fit a double, and that is the line: 1e400 in "top_mem"
    // fits neither width and is refused.
    EXPECT_EQ(wide.before.cpu_pct, std::numeric_limits<float>::infinity());
    EXPECT_EQ(wide.before.mem_pct, 0.0f);
    EXPECT_EQ(wide.before.top[0].second, 0.1f);
    EXPECT_EQ(wide.actions[0], tw::fix::Action(tw::fix::Priority{"a", {{0, 0}}}));

    // What was skipped is not written back.
    const std::string again = tw::fix::encode_batches(std::vector<Batch>{kind_last});
    EXPECT_EQ(again.find("note"), std::string::npos);
    // The writer has its own order: "kind" comes first even though it was read last.
    EXPECT_LT(again.find("\"kind\""), again.find("\"name\""));
}

// The rule is the folder of the database plus fixes.json. "." and ".." at the end count as
// folders, not as file names to be replaced: "/data/.." gives "/data/../fixes.json", where
// replacing the last part would give "/data/fixes.json".
TEST(FixHistoryFile, PathLiesBesideTheDatabase) {
    struct Case {
        fs::path db;
        fs::path history;
    };
    const Case cases[] = {
        {"/data/x.db", "/data/fixes.json"},      {"tw.db", "fixes.json"},
        {"rel/dir/tw.db", "rel/dir/fixes.json"}, {"/", "/fixes.json"},
        {"/data/..", "/data/../fixes.json"},     {"/data/.", "/data/./fixes.json"},
        {"/data/", "/data/fixes.json"},          {"", "fixes.json"},
    };
    // Paths are compared part by part as written; nothing is resolved, so "/data/../fixes.json"
    // would not equal "/fixes.json". None of the folders has to exist.
    for (const auto& c : cases) EXPECT_EQ(tw::fix::history_path(c.db), c.history) << c.db;
}

// Reading covers both forms, writing only the current one, so an old file changes its form with
// the next save. Class 32 becomes nice 0; another class, such as 64, refuses the file in
// LoaderReadsTheWholeFileOrNothing.
TEST(FixHistoryFile, TheFormEarlierVersionsWroteIsRead) {
    // Priority classes become nice values, power schemes the profiles they stood for.
    const auto back = tw::fix::decode_batches(tw::test::history_written_before());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    const Batch& b = (*back)[0];
    EXPECT_EQ(b.ts, 1798926722);
    EXPECT_EQ(b.actions, (std::vector<tw::fix::Action>{tw::fix::Priority{"burner", {{29077, 0}, {29078, 0}}},
                                                       tw::fix::PowerPlan{"power-saver", "balanced"},
                                                       tw::fix::Startup{"app.desktop"}}));
    EXPECT_EQ(b.before.top, (std::vector<std::pair<std::string, float>>{{"burner", 83.4f}, {"cc1plus", 6.1f}}));
    EXPECT_EQ(b.after->top_mem, (std::vector<std::pair<std::string, double>>{{"cc1plus", 300.0}, {"burner", 2.25}}));

    const auto example_back = tw::fix::decode_batches(earlier_example);
    ASSERT_TRUE(example_back);
    EXPECT_EQ(*example_back, std::vector<Batch>{example_batch()});
    // Written again, in the form of now.
    EXPECT_EQ(tw::fix::encode_batches(*example_back), example);

    // The power schemes in any letter case, the third profile too.
    const auto scheme = tw::fix::decode_batches(batch_text(
        R"({"kind": "PowerPlan", "old_guid": "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C", "old_name": "High performance", )"
        R"("new_guid": "381b4222-f694-41f0-9685-ff5bb260df2e", "new_name": "Balanced"})"));
    ASSERT_TRUE(scheme);
    // The identifiers are matched without regard to case, and the old names beside them don't
    // decide anything here: "High performance" comes back as the profile "performance".
    EXPECT_EQ((*scheme)[0].actions[0], tw::fix::Action(tw::fix::PowerPlan{"performance", "balanced"}));
}

// Two levels are missing at first, so the save has to create both before it can write.
TEST(FixHistoryFile, SaveMakesTheMissingFolder) {
    TempDir dir;
    const fs::path db = dir.path() / "new" / "data" / "tw.db";
    ASSERT_TRUE(tw::fix::save_batches(db, std::vector<Batch>{example_batch()}));
    EXPECT_EQ(read_file(dir.path() / "new" / "data" / "fixes.json"), example);
    // The data folder tells what every program did: only its user may look in.
    for (const fs::path& made : {dir.path() / "new", dir.path() / "new" / "data"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        // Checked for each new level, because a private inner folder alone would leave the outer
        // one open to others.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }

    // A folder that cannot be made fails the save, with the history's path.
    write_bytes(dir.path() / "file", "x");
    // A plain file stands where the folder should be, so the system answers ENOTDIR, 20 on Linux.
    // The message names fixes.json, the file the user was to get, not the folder that failed.
    const auto r = tw::fix::save_batches(dir.path() / "file" / "tw.db", std::vector<Batch>{example_batch()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("can't write {}: Not a directory (os error 20)",
                                     (dir.path() / "file" / "fixes.json").string()));
}

// Moving aside renames by number: first .unreadable, then .unreadable.2 and .unreadable.3, with no
// .1. The name used is returned so that the caller can tell the user.
TEST(FixHistoryFile, AHistoryThatCannotBeReadIsKeptAsideNeverOverAnother) {
    TempDir dir;
    const fs::path db = dir.path() / "tw.db";
    const fs::path history = dir.path() / "fixes.json";
    // With no history there is nothing to move, and that is an error, not a quiet success.
    EXPECT_FALSE(tw::fix::keep_aside(db)) << "nothing to keep aside";

    const std::string texts[] = {"[{\"ts\": 1, \"actions\": [", "second", "third"};
    const fs::path names[] = {dir.path() / "fixes.json.unreadable", dir.path() / "fixes.json.unreadable.2",
                              dir.path() / "fixes.json.unreadable.3"};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        write_bytes(history, texts[i]);
        const auto kept = tw::fix::keep_aside(db);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*kept, names[i]);
        // The old name must be free again, or the next save would meet the unreadable file.
        EXPECT_FALSE(fs::exists(history));
    }
    // Read again only after the last move: a later one that overwrote an earlier file would go
    // unnoticed inside the loop.
    for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(read_file(names[i]), texts[i]);
    EXPECT_EQ(tw::fix::load_batches(db), std::vector<Batch>{});
}

TEST(FixHistoryFile, AHistoryLargerThanAnyIsNotRead) {
    TempDir dir;
    const fs::path db = dir.path() / "tw.db";
    const fs::path history = dir.path() / "fixes.json";
    // A sparse file of 64 GiB: refused by its size, before a byte of it is read.
    const int fd = ::open(history.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The shift is done in off_t because 64 << 30 is 2^36, too large for a 32-bit int. Growing a
    // file this way leaves a hole, so it takes up almost no disk space.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0) << tw::errno_text(errno);
    ::close(fd);
    auto loaded = tw::fix::load_batches(db);
    ASSERT_FALSE(loaded);
    // Too large counts as damaged just like broken JSON; only the text of the message differs.
    EXPECT_TRUE(loaded.error().damaged);
    EXPECT_EQ(loaded.error().text, history.string() + " can't be read as a fix history: it is larger than 4 MiB");

    // Just at the limit is read.
    std::string at_limit = "[]";
    // Blanks after the value are valid JSON, so the padding changes the size and nothing else. One
    // more blank, below, tips the file over the limit.
    at_limit.resize(tw::fix::max_history_bytes, ' ');
    write_bytes(history, at_limit);
    EXPECT_EQ(tw::fix::load_batches(db), std::vector<Batch>{});
    write_bytes(history, at_limit + " ");
    loaded = tw::fix::load_batches(db);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text.ends_with("it is larger than 4 MiB"));

    // Not a plain file: kept aside the same way.
    fs::remove(history);
    // The file had to be removed first, since a folder can't be created where a file stands. A
    // folder under this name exists but can't be read as a history, so it is an error and not the
    // empty history of a missing file.
    fs::create_directory(history);
    loaded = tw::fix::load_batches(db);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().damaged);
    EXPECT_TRUE(loaded.error().text.ends_with("it is not a plain file"));
}

// A failed save must leave the old file whole: the new text may take its place only once it is
// completely written.
TEST(FixHistoryFile, FullDiskLeavesThePreviousHistory) {
    TempDir dir;
    // Declared after `dir` and so destroyed before it, which matters because the disk lies inside
    // that folder.
    SmallDisk disk(dir.path() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "can't mount a small tmpfs here: " << tw::errno_text(disk.error());
    const fs::path db = dir.path() / "disk" / "tw.db";
    ASSERT_TRUE(tw::fix::save_batches(db, std::vector<Batch>{example_batch()}));
    // Has to come after the first save, which needs the room and leaves the history that must
    // survive.
    disk.fill();

    // Twenty batches make a text many times as long as the one in place, so the room that one
    // takes up would not be enough for it.
    std::vector<Batch> more(20, example_batch());
    const auto r = tw::fix::save_batches(db, more);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("can't write {}: No space left on device (os error 28)",
                                     (dir.path() / "disk" / "fixes.json").string()));
    EXPECT_EQ(read_file(dir.path() / "disk" / "fixes.json"), example);
    EXPECT_EQ(tw::fix::load_batches(db), std::vector<Batch>{example_batch()});
    // No half-written temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "disk")) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared. The exact list also catches a leftover under a name nobody thought of.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "fixes.json"}));
}

}  // namespace
