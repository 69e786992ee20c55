/*
 * Passes the arguments after the program name to runMain.
 */
#include "tavro/commands.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tavro::runMain(args);
}
