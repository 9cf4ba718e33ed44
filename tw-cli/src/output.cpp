#include "output.h"

#include <cstdio>

namespace tw::cli {

namespace {

void print_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view text) { print_to(stdout, text); }

void print_err(std::string_view text) { print_to(stderr, text); }

}  // namespace tw::cli
