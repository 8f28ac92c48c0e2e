#pragma once
// tvsetup's command line: long options in the GNU manner ("--www-port 8080" or
// "--www-port=8080"). Pure: parsing only.

#include <string>
#include <vector>

#include "setup/QuickSetup.h"

namespace setup {

struct Options {
    Choices choices;              // the initial values, changed by the options
    std::string store = kDefaultStorePath;
    bool yes = false;             // write without questions
    bool help = false;
    bool about = false;
    bool version = false;
    std::string error;            // set when the command line is refused
};

// args without the program's name.
Options ParseOptions(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

} // namespace setup
