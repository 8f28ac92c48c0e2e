#pragma once
// tvsetup from its command line to its exit status: parse the options, ask on a terminal
// (or take --yes), write the configuration through the store's read-modify-write, report.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace setup {

inline constexpr int kExitWritten = 0;
inline constexpr int kExitNotWritten = 1;   // cancelled, or the store could not be written
inline constexpr int kExitUsage = 2;        // the command line was refused
// How long to wait for another program's write to the store to finish.
inline constexpr int kStoreLockTimeoutMs = 10000;

inline constexpr const char* kRestartGateway =
    "The gateway is running on this configuration: restart it to use the new configuration.";

// args without the program's name; interactive when the answers come from a terminal.
int RunSetup(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
             bool interactive);

} // namespace setup
