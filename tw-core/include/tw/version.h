#pragma once

namespace tw {
// The program's version, from the build's project version (defined in the generated version.cpp).
extern const char* const version;
}  // namespace tw
