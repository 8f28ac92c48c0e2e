// torvane: the gateway. Runs in the foreground until SIGTERM or SIGINT (or SIGHUP, unless
// "DontExitOnLogout" is set).

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "manager/App.h"
#include "platform/Version.h"
#include "ui/ConsoleServer.h"

namespace {
void Usage() { std::fprintf(stderr, "usage: torvane [--store PATH] [--console-url]\nTry 'torvane --help' for more information.\n"); }

void Help() {
    std::printf(
        "Usage: torvane [OPTION]...\n"
        "The Torvane gateway: proxy services, mapped links, a DNS server and dial-on-demand for\n"
        "the machines of a local network, configured through its web console on 127.0.0.1.\n"
        "It stays in the foreground until SIGTERM or SIGINT (or SIGHUP, unless the store's\n"
        "\"DontExitOnLogout\" is set).\n"
        "\n"
        "      --store PATH    the configuration store (default %s)\n"
        "      --console-url   print the web console's address with its token, and exit\n"
        "      --version       print the version, and exit\n"
        "  -h, --help          print this help, and exit\n"
        "\n"
        "Exit status: 0 after an orderly shutdown, 1 when start-up failed, 2 for a wrong\n"
        "command line. See torvane(8).\n",
        CTorvaneApp::kDefaultStore);
}
}  // namespace

int main(int argc, char** argv) {
    std::string store = CTorvaneApp::kDefaultStore;
    bool consoleUrl = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Help();
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("torvane %s\n", TorvaneVersion());
            return 0;
        } else if (std::strcmp(argv[i], "--console-url") == 0) {
            consoleUrl = true;
        } else if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
            store = argv[++i];
        } else if (std::strncmp(argv[i], "--store=", 8) == 0) {
            store = argv[i] + 8;
        } else {
            Usage();
            return 2;
        }
    }
    // The running gateway's console address with its token, for the administrator.
    if (consoleUrl) {
        std::string url, error;
        if (!ui::CConsoleServer::ConsoleUrl(store, url, error)) {
            std::fprintf(stderr, "torvane: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", url.c_str());
        return 0;
    }
    // Termination signals are taken by the main loop; every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    CTorvaneApp app(store);
    // The web console: started once the services run, stopped as shutdown begins, and
    // told when clients come and go. It is destroyed (its threads joined) before the app.
    ui::CConsoleServer console(app);
    app.SetHooks({[&] { console.Start(); }, [&] { console.Stop(); }, [&] { console.NotifyUsersChanged(); }});
    int rc = app.RunHere();
    if (!app.m_strStartError.empty()) std::fprintf(stderr, "torvane: %s\n", app.m_strStartError.c_str());
    return rc;
}
