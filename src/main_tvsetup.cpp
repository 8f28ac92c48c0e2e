// tvsetup: writes a first configuration for torvane. Asks on a terminal; --yes otherwise.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "setup/SetupProgram.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool interactive = ::isatty(STDIN_FILENO) != 0;
    return setup::RunSetup(args, std::cin, std::cout, std::cerr, interactive);
}
