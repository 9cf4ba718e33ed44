#include "output.h"

#include <cstdio>
#include <string>

#include "tw/unicode.h"

namespace tw::cli {

namespace {

void print_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view text) { print_to(stdout, text); }

void print_err(std::string_view text) { print_to(stderr, text); }

void print_cleaned(std::string_view text) { print_to(stdout, unicode::printable_text(text)); }

}  // namespace tw::cli
