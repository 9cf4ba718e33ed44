#include "output.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "tw/unicode.h"

namespace tw::cli {

namespace {

// The first failure of standard output; later ones add nothing.
std::optional<int> stdout_error;

// Whether the stream took the whole text; errno says why not.
bool write_whole(std::FILE* stream, std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

void print_to_stdout(std::string_view text) {
    if (write_whole(stdout, text) || stdout_error) return;
    stdout_error = errno != 0 ? errno : EIO;
}

}  // namespace

void print_out(std::string_view text) { print_to_stdout(text); }

// Nothing is left to tell of a standard error that fails.
void print_err(std::string_view text) { (void)write_whole(stderr, text); }

void print_cleaned(std::string_view text) { print_to_stdout(unicode::printable_text(text)); }

std::optional<int> output_error() { return stdout_error; }

}  // namespace tw::cli
