#include "sensors_cmd.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_sensors() { return not_available("sensors"); }

}  // namespace tw::cli
