/*
 * Pins the mapping from answer titles to cause ids and from ids to their stored texts. One test
 * runs titles through the matching rules, one picks the id of a whole answer from its list of
 * titles, and the last fixes the complete set of texts. Adding a cause means extending the title
 * table and the sorted list of texts.
 */
#include "tw/cause_id.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tw::CauseId;

TEST(CauseId, TitlesByTheFirstMatchingTest) {
    struct Case {
        const char* title;
        CauseId want;
    };
    // Some rules look anywhere in the title and others are anchored. "memory pressure and a short
    // memory squeeze" is a squeeze because its lower-case start misses the pressure rule while the
    // squeeze wording is found further in. "Heavy disk activity by backup" has extra words after
    // an exact title and falls to other.
    const Case cases[] = {
        {"One program took a large share of the CPU", CauseId::cpu_hog},
        {"CPU was saturated by many programs at once", CauseId::cpu_saturated},
        {"Memory pressure: RAM was nearly full", CauseId::memory},
        {"A short memory squeeze around 14:03:07", CauseId::memory_squeeze},
        {"Probable CPU throttling", CauseId::cpu_throttle},
        {"CPU throttling, likely from heat", CauseId::cpu_throttle},
        {"CPU throttling, likely battery power limits", CauseId::cpu_throttle},
        // Both tests 5 and 6 could claim it; the throttling test comes first.
        {"CPU throttling, Battery Saver is limiting performance", CauseId::cpu_throttle},
        {"Battery Saver was limiting performance", CauseId::battery_saver},
        {"Running on a nearly empty battery", CauseId::battery_low},
        {"GPU throttled by heat", CauseId::gpu_throttle},
        {"GPU limited by its power budget", CauseId::gpu_throttle},
        {"GPU slowed by a hardware limit (heat or power)", CauseId::gpu_throttle},
        {"The GPU was maxed out", CauseId::gpu_busy},
        {"The GPU was running very hot", CauseId::gpu_hot},
        {"The machine was running very hot", CauseId::hot},
        {"Heavy disk activity", CauseId::disk_heavy},
        {"The disk was slow to respond", CauseId::disk_slow},
        {"A short CPU spike around 09:15:00", CauseId::cpu_spike},
        {"A brief disk stall around Tue 14:03:07", CauseId::disk_stall},
        {"The machine stalled around 23:59:59", CauseId::stall},
        {"", CauseId::other},
        {"Something nobody wrote a rule for", CauseId::other},
        // Case matters.
        {"memory pressure: RAM was nearly full", CauseId::other},
        {"memory pressure and a short memory squeeze", CauseId::memory_squeeze},
        {"cpu throttling", CauseId::other},
        {"Probable throttling of the cpu", CauseId::other},
        // "Begins with" and "equals" are anchored.
        {"Recent Memory pressure", CauseId::other},
        {"Heavy disk activity by backup", CauseId::other},
        {"Very Heavy disk activity", CauseId::other},
        {"The GPU throttled by heat", CauseId::other},
        {"GPU throttling", CauseId::other},  // neither "CPU" nor "GPU throttled"
    };
    for (const auto& c : cases) {
        // Comparing the texts rather than the enum values makes a failure print readable ids.
        EXPECT_EQ(tw::cause_id_text(tw::cause_id_of_title(c.title)), tw::cause_id_text(c.want))
            << '"' << c.title << '"';
    }
}

TEST(CauseId, AnswersByTheirBestTitle) {
    // An answer without titles is no_cause, whereas one holding an empty title is other, as the
    // last check here shows.
    EXPECT_EQ(tw::cause_id_of_answer({}), CauseId::no_cause);
    // The first title decides: the CPU title behind it would have given cpu_hog.
    const std::vector<std::string> titles{"Heavy disk activity", "One program took a large share of the CPU"};
    EXPECT_EQ(tw::cause_id_of_answer(titles), CauseId::disk_heavy);
    const std::vector<std::string> empty_title{""};
    EXPECT_EQ(tw::cause_id_of_answer(empty_title), CauseId::other);
}

TEST(CauseId, TextsAreTheStoredIds) {
    // Stored in why_log summaries and sorted by byte order there.
    std::vector<std::string> texts;
    // Relies on the enumerators running from 0 without gaps and on no_cause being the last. A
    // cause added after it would not be visited.
    for (int i = 0; i <= static_cast<int>(CauseId::no_cause); ++i) {
        texts.emplace_back(tw::cause_id_text(static_cast<CauseId>(i)));
    }
    // std::string compares bytes, so "memory" sorts before "memory_squeeze". New ids must go into
    // the list below at their sorted place.
    std::sort(texts.begin(), texts.end());
    const std::vector<std::string> want{"battery_low",  "battery_saver", "cpu_hog",   "cpu_saturated", "cpu_spike",
                                        "cpu_throttle", "disk_heavy",    "disk_slow", "disk_stall",    "gpu_busy",
                                        "gpu_hot",      "gpu_throttle",  "hot",       "memory",        "memory_squeeze",
                                        "no_cause",     "other",         "stall"};
    EXPECT_EQ(texts, want);
}

}  // namespace
