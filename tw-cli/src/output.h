#pragma once
// Where the commands' text goes. Each piece is written whole and flushed at once, so what `tw`
// prints reaches a pipe or a terminal in the order it was printed, beside the other stream and
// the output of the programs it starts.

#include <optional>
#include <string_view>

namespace tw::cli {

// To standard output.
void print_out(std::string_view text);

// To standard error.
void print_err(std::string_view text);

// To standard output, with every control character but the line break (terminal escapes among
// them) and every broken byte replaced: for text that names programs or quotes titles from the
// database, where a process's own choice of name or a crafted file put them.
void print_cleaned(std::string_view text);

// Why standard output could not take some of the text printed so far (an errno value), if it
// could not: a full disk, a closed descriptor. The entry makes such a run fail, whatever the
// command, so that output that was lost never passes for a success.
std::optional<int> output_error();

}  // namespace tw::cli
