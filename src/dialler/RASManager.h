#pragma once
// CRASManager: the dial-on-demand manager. Until a remote-access backend is present it
// reports "Not Installed": it never dials, and its idle timer is kept but unused.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CRASManager {
public:
    CRASManager();
    ~CRASManager();

    // The manager in use (null when none exists), for the sockets' dial request.
    static CRASManager* Instance();

    bool LoadRAS() { return false; }
    bool IsInstalled() const { return false; }
    // Automatic connection is on and a backend can dial.
    bool AutoConnect() const { return IsInstalled() && m_nAutoConnect != 0; }
    bool IsExcludedSite(const std::string& host) const;
    // Asks for the link without waiting: done(0, "") once it is up or needs no dial, else
    // done(code, "Dialler could not connect to ..."). done runs once, on any thread.
    void RequestLink(const std::string& host, std::function<void(int, const std::string&)> done);
    // Starts a dial when one is wanted; never waits.
    void KickDialler() {}
    bool IsConnected() const { return false; }
    void HangUp() {}
    // Called with the session manager's locks held: takes no lock of theirs.
    void ResetIdleTimer();
    void CheckIdleDisconnect() {}
    std::string StatusText() const { return "Not Installed"; }
    uint32_t IdleDeadline() const { return m_nIdleDeadline.load(); }
    int ResetCount() const { return m_nResets.load(); }

    void LoadSettings();
    void SaveSettings();

    int32_t m_nAutoConnect = 0;
    int32_t m_nDisconnectAfter = 0;

private:
    std::atomic<uint32_t> m_nIdleDeadline{0};
    std::atomic<int> m_nResets{0};
};
