#pragma once
// The dial-up service as the dial-on-demand manager sees it: entries to dial, one attempt
// at a time started and watched, the state of an entry's link, hang-up. Two backends:
// CPppdBackend (pppd) and CSimDialBackend (scriptable, for tests).
//
// The manager calls a backend on its own thread only; no call blocks. A backend that has
// news (its process ended) calls the change hook, from that same thread.

#include <functional>
#include <string>
#include <vector>

// Progress states of an attempt, numbered as the dialler's status table knows them.
enum DialState : int {
    kStateOpenPort = 0,
    kStatePortOpened = 1,
    kStateConnectDevice = 2,
    kStateDeviceConnected = 3,
    kStateAllDevicesConnected = 4,
    kStateAuthenticate = 5,
    kStateAuthRetry = 7,
    kStatePasswordExpired = 9,
    kStateProjection = 10,
    kStateLinkSpeed = 11,
    kStateReAuthenticate = 13,
};

// What the running attempt is doing.
struct DialProgress {
    enum Phase { kNone, kRunning, kUp, kEnded };
    Phase phase = kNone;
    int state = -1;              // while running: the latest progress state, -1 none
    std::string deviceType;      // for kStateConnectDevice: "modem", "isdn", ...
    std::string deviceName;
    std::string errorText;       // when ended: why
};

// An entry's link, whoever brought it up.
struct LinkInfo {
    bool up = false;
    bool ours = false;           // the process of this backend's attempt holds it
};

class CDialBackend {
public:
    virtual ~CDialBackend() = default;

    // Called when the backend has news for PollAttempt or QueryLink.
    void SetChangeHook(std::function<void()> hook) { m_changed = std::move(hook); }

    // Whether dialling is possible on this machine at all.
    virtual bool IsAvailable() = 0;
    // Names of the entries that can be dialled.
    virtual std::vector<std::string> Entries() = 0;
    // Starts one attempt; false with a reason when it could not start.
    virtual bool StartAttempt(const std::string& entry, const std::string& user, const std::string& password,
                              std::string& error) = 0;
    virtual DialProgress PollAttempt(const std::string& entry) = 0;
    // Whether the attempt's process (which holds the link once it is up) still exists.
    virtual bool ChildRunning() = 0;
    // Asks the attempt's process to end (force: at once).
    virtual void StopChild(bool force) = 0;
    virtual LinkInfo QueryLink(const std::string& entry) = 0;
    // Hangs up a link of entry that was brought up outside the gateway.
    virtual void HangUpOther(const std::string& entry) = 0;
    // At shutdown: the attempt's process, if any, is left to end and is still reaped.
    virtual void Release() = 0;

protected:
    void Changed() {
        if (m_changed) m_changed();
    }

private:
    std::function<void()> m_changed;
};
