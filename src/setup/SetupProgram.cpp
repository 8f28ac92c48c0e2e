#include "setup/SetupProgram.h"

#include <exception>
#include <optional>

#include "platform/InstanceLock.h"
#include "platform/RegStore.h"
#include "platform/Version.h"
#include "setup/SetupDialog.h"
#include "setup/SetupOptions.h"

namespace setup {

namespace {

void ListPorts(std::ostream& out, const std::vector<ExistingPort>& ports)
{
    for (const ExistingPort& p : ports)
        out << "  " << DescribePort(p) << "\n";
}

// Runs step on the store; a failure is told in one line, and the caller writes nothing.
template <class Step>
bool WithStore(std::ostream& err, const std::string& path, const char* verb, Step&& step)
{
    try {
        step();
        return true;
    } catch (const CStoreAccessError& e) {
        err << "tvsetup: " << e.what() << "\nNothing was written.\n";
    } catch (const CStoreError& e) {
        err << "tvsetup: the configuration store cannot be read, so it was left as it is: " << e.what() << "\n";
    } catch (const std::exception& e) {
        err << "tvsetup: cannot " << verb << " the configuration store " << path << ": " << e.what() << "\n";
    }
    return false;
}

} // namespace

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
    if (options.version) {
        out << "tvsetup (Torvane) " << TorvaneVersion() << "\n";
        return kExitWritten;
    }
    if (options.about) {
        out << kAboutCaption << ": " << kAbout << "\n";
        return kExitWritten;
    }
    if (!options.yes && !interactive) {
        err << "tvsetup: standard input is not a terminal: give --yes to write the configuration "
               "without questions\n";
        return kExitUsage;
    }
    // Without questions, two services on one port is a command line to correct.
    if (options.yes) {
        if (std::optional<std::string> clash = FindPortClash(options.choices, {})) {
            err << "tvsetup: " << *clash << "\n";
            return kExitUsage;
        }
    }

    // The store is examined before any question: one that is unsafe or unreadable is
    // refused at once, and the ports in it that the set-up did not write are asked about.
    CRegStore store(options.store);
    std::vector<ExistingPort> foreign;
    if (!WithStore(err, options.store, "read", [&] { foreign = ForeignPorts(store.Load()); }))
        return kExitNotWritten;
    bool keepForeign = true;
    if (!options.yes) {
        CSetupDialog dialog(in, out);
        if (!dialog.Run(options.choices, options.store, foreign, keepForeign)) {
            out << "\nSetup cancelled: nothing was written.\n";
            return kExitNotWritten;
        }
    }

    std::optional<std::string> clash;
    const bool written = WithStore(err, options.store, "write", [&] {
        store.Update([&](CRegTree& tree) {
            // What is in the file now, which another program may have changed meanwhile.
            foreign = ForeignPorts(tree);
            clash = FindPortClash(options.choices, keepForeign ? foreign : std::vector<ExistingPort>());
            if (clash)
                return false;
            WriteConfiguration(options.choices, tree, keepForeign);
            return true;
        }, kStoreLockTimeoutMs);
    });
    if (!written) return kExitNotWritten;
    if (clash) {
        err << "tvsetup: " << *clash << "\nChange the port, or remove the other service in the console; "
               "nothing was written.\n";
        return kExitNotWritten;
    }
    out << kCompletedCaption << ": " << kCompleted << "\n";
    if (!foreign.empty()) {
        out << (keepForeign ? "Kept " : "Dropped ") << foreign.size()
            << (foreign.size() == 1 ? " port" : " ports") << " that this setup did not write"
            << (keepForeign ? ", after its own:\n" : ":\n");
        ListPorts(out, foreign);
    }
    if (IsInstanceLockHeld(options.store))
        out << kRestartGateway << "\n";
    return kExitWritten;
}

} // namespace setup
