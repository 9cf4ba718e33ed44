#pragma once
// Texts of `tw fix` that name a Windows mechanism, with the wording used here instead. The
// history file keeps its form; only what is shown changes.

#include <array>
#include <cstddef>
#include <string_view>

namespace tw::fix {

enum class Wording : std::size_t {
    refused_every_process,
    couldnt_run_power_tool,
    page_out_first,
};

struct Reworded {
    Wording id;
    std::string_view windows;
    std::string_view here;
};

inline constexpr std::array<Reworded, 3> reworded{{
    {Wording::refused_every_process, "Windows refused every process", "the system refused every process"},
    {Wording::couldnt_run_power_tool, "couldn't run powercfg: {}", "couldn't run powerprofilesctl: {}"},
    {Wording::page_out_first,
     "Let Windows page out {} first: it holds {:.1} GB in the background while memory is {:.0}% full, so the app "
     "you're using keeps its RAM",
     "Let the system page out {} first: it holds {:.1f} GB in the background while memory is {:.0f}% full, so the "
     "app you're using keeps its RAM"},
}};

// The text shown here for `id`; a template's {} are filled with fmt::runtime, so its precisions
// are fmt's ("{:.1f}"), where the Windows texts are written with Rust's ("{:.1}").
constexpr std::string_view text(Wording id) { return reworded[static_cast<std::size_t>(id)].here; }

}  // namespace tw::fix
