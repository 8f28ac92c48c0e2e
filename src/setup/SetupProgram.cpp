#include "setup/SetupProgram.h"

#include <exception>

#include "platform/InstanceLock.h"
#include "platform/RegStore.h"
#include "setup/SetupDialog.h"
#include "setup/SetupOptions.h"

namespace setup {

int RunSetup(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
             bool interactive)
{
    Options options = ParseOptions(args);
    if (!options.error.empty()) {
        err << "tvsetup: " << options.error << "\nTry 'tvsetup --help' for more information.\n";
        return kExitUsage;
    }
    if (options.help) {
        out << UsageText();
        return kExitWritten;
    }
    if (options.about) {
        out << kAboutCaption << ": " << kAbout << "\n";
        return kExitWritten;
    }
    if (!options.yes) {
        if (!interactive) {
            err << "tvsetup: standard input is not a terminal: give --yes to write the configuration "
                   "without questions\n";
            return kExitUsage;
        }
        CSetupDialog dialog(in, out);
        if (!dialog.Run(options.choices, options.store)) {
            out << "\nSetup cancelled: nothing was written.\n";
            return kExitNotWritten;
        }
    }

    try {
        CRegStore(options.store).Update([&](CRegTree& tree) {
            WriteConfiguration(options.choices, tree);
            return true;
        }, kStoreLockTimeoutMs);
    } catch (const CStoreError& e) {
        err << "tvsetup: the configuration store cannot be read, so it was left as it is: " << e.what() << "\n";
        return kExitNotWritten;
    } catch (const std::exception& e) {
        err << "tvsetup: cannot write the configuration store " << options.store << ": " << e.what() << "\n";
        return kExitNotWritten;
    }
    out << kCompletedCaption << ": " << kCompleted << "\n";
    if (IsInstanceLockHeld(options.store))
        out << kRestartGateway << "\n";
    return kExitWritten;
}

} // namespace setup
