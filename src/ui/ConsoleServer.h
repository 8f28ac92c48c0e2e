#pragma once
// CConsoleServer: the local web console inside torvane. It listens on 127.0.0.1 only, on
// "ConsolePort" of "Settings" (default 8131, 0 = off), serves the page and the API, and
// checks every request: a loopback Host with the console's port, the bearer token of
// console.token on /api/, and JSON with the console's own origin on writes.
//
// Requests are read whole and within bounds before any check (CConsoleHttp). Its HTTP
// threads never touch the gateway's objects: each request is run on the main thread
// (RunOnThread), and the HTTP thread only waits for the answer, and, where a request needs
// them, for the dial manager's thread (its phone book) or the DNS server's (its start).
// main makes it and ties it to the application: Start when the services run, Stop as
// shutdown begins (which also removes console.token); the destructor joins the HTTP
// threads, after the main loop has ended.

#include <memory>
#include <string>

class CTorvaneApp;

namespace ui {

class CConsoleServer {
public:
    explicit CConsoleServer(CTorvaneApp& app);
    ~CConsoleServer();
    CConsoleServer(const CConsoleServer&) = delete;
    CConsoleServer& operator=(const CConsoleServer&) = delete;

    static constexpr unsigned kDefaultPort = 8131;

    // Writes a fresh token and starts listening; false when the console is off or could
    // not start (said on standard error). The gateway runs on either way.
    bool Start();
    // No new work is taken and the listener closes; streams end.
    void Stop();
    // A user session came or went; safe with the session manager's locks held.
    void NotifyUsersChanged();

    unsigned Port() const;
    const std::string& Token() const;

    static std::string TokenPath(const std::string& storePath);
    // The console's address with the token, for --console-url; false with a reason.
    static bool ConsoleUrl(const std::string& storePath, std::string& url, std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

}  // namespace ui
