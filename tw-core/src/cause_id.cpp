/*
 * Maps causes to fixed text names and finding titles back to causes. Titles are matched by their
 * wording, through substrings, prefixes or one exact text, so a reworded title that no test
 * matches turns into other. An answer is classified by its first title alone.
 */
#include "tw/cause_id.h"

namespace tw {

std::string_view cause_id_text(CauseId id) {
    switch (id) {
        case CauseId::cpu_hog: return "cpu_hog";
        case CauseId::cpu_saturated: return "cpu_saturated";
        case CauseId::memory: return "memory";
        case CauseId::memory_squeeze: return "memory_squeeze";
        case CauseId::cpu_throttle: return "cpu_throttle";
        case CauseId::battery_saver: return "battery_saver";
        case CauseId::battery_low: return "battery_low";
        case CauseId::gpu_throttle: return "gpu_throttle";
        case CauseId::gpu_busy: return "gpu_busy";
        case CauseId::gpu_hot: return "gpu_hot";
        case CauseId::hot: return "hot";
        case CauseId::disk_heavy: return "disk_heavy";
        case CauseId::disk_slow: return "disk_slow";
        case CauseId::cpu_spike: return "cpu_spike";
        case CauseId::disk_stall: return "disk_stall";
        case CauseId::stall: return "stall";
        case CauseId::other: return "other";
        case CauseId::no_cause: return "no_cause";
    }
    // Reached only by a value outside the listed cases.
    return "other";
}

CauseId cause_id_of_title(std::string_view t) {
    const auto has = [t](std::string_view s) { return t.find(s) != std::string_view::npos; };
    // The order matters: several titles share words ("CPU throttling, Battery Saver is ...").
    if (has("large share of the CPU")) return CauseId::cpu_hog;
    if (has("saturated by many programs")) return CauseId::cpu_saturated;
    if (t.starts_with("Memory pressure")) return CauseId::memory;
    if (has("short memory squeeze")) return CauseId::memory_squeeze;
    // Both words are needed, in either order; a title that also says "Battery Saver was limiting"
    // stops here as cpu_throttle.
    if (has("throttling") && has("CPU")) return CauseId::cpu_throttle;
    if (has("Battery Saver was limiting")) return CauseId::battery_saver;
    if (has("nearly empty battery")) return CauseId::battery_low;
    if (t.starts_with("GPU throttled") || t.starts_with("GPU limited") || t.starts_with("GPU slowed")) {
        return CauseId::gpu_throttle;
    }
    if (has("GPU was maxed out")) return CauseId::gpu_busy;
    if (has("GPU was running very hot")) return CauseId::gpu_hot;
    if (has("machine was running very hot")) return CauseId::hot;
    // The whole title must match; with extra words it falls through to the later tests.
    if (t == "Heavy disk activity") return CauseId::disk_heavy;
    if (has("slow to respond")) return CauseId::disk_slow;
    if (has("short CPU spike")) return CauseId::cpu_spike;
    if (has("brief disk stall")) return CauseId::disk_stall;
    if (has("machine stalled")) return CauseId::stall;
    return CauseId::other;
}

// Later titles are ignored. An empty list gives no_cause, which differs from other, the result for
// a first title that no test recognises.
CauseId cause_id_of_answer(std::span<const std::string> titles) {
    return titles.empty() ? CauseId::no_cause : cause_id_of_title(titles.front());
}

}  // namespace tw
