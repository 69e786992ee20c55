#include <string>
#include <vector>

#include "tavro/commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tavro::runMain(args);
}
