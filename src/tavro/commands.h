// The agent's command table and the actions behind it.
#pragma once

#include "lib/cli/cli.h"

#include <string>
#include <vector>

namespace tavro {

inline constexpr const char* programName = "tavro";

// Runs the program on its arguments (without the program name); returns the
// exit status. Everything is printed on standard output.
int runMain(const std::vector<std::string>& args);

// The whole command table, as the program uses it.
cli::App newApp();

} // namespace tavro
