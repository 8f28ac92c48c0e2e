#pragma once
// CPppdBackend: dial-up through pppd. Entries are the files of the peers folder; an attempt
// is `pppd call ENTRY nodetach linkname ENTRY ...` started with posix_spawn (no shell), the
// user name as an argument and the password through the passwordfd plugin on a pipe. The
// child is watched through a pidfd on the manager's loop and always reaped. A link is up
// when the interface named in pppd's pid file for the link name is up with an IPv4
// address. A pppd started outside the gateway (`pon ENTRY`) is found through its pid files
// and its command line, counted as up and never taken for the gateway's own.
//
// The child leads a process group (and session) of its own, set between fork and exec:
// hang-up signals the whole group, and a group left behind after its leader ended, or
// released at shutdown, is killed once its grace time is over. EndChildren bounds the wait
// at shutdown, so no pppd that the gateway started outlives it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dialler/DialBackend.h"
#include "platform/Thread.h"

namespace pppd {
// Readable text for a pppd exit status (a code, or a signal when signalled is set).
std::string ExitText(int code, bool signalled);
// An entry name that may be passed to `pppd call`: a plain file name, not starting with '-'
// or '.', without '/' and control characters.
bool IsValidEntryName(const std::string& name);
// Reads pppd's pid file: the pid on the first line, the interface name on the second (may
// be missing). False when the first line is not a pid.
bool ParsePidFile(const std::string& text, pid_t& pid, std::string& interfaceName);
// Whether a process's NUL-separated command line runs `call entry`.
bool CommandLineCalls(const std::string& cmdline, const std::string& entry);
// Whether the interface is up and has an IPv4 address.
bool InterfaceUpWithAddress(const std::string& name);
}  // namespace pppd

class CPppdBackend : public CDialBackend, private CLoopHandler {
public:
    static constexpr const char* kDefaultPppd = "/usr/sbin/pppd";
    static constexpr const char* kDefaultPeersDir = "/etc/ppp/peers";
    static constexpr const char* kDefaultPidDir = "/var/run";
    // How long a child asked to end (and its group) has before it is killed.
    static constexpr int kGroupGraceMs = 3000;

    CPppdBackend(std::string pppdPath, std::string peersDir, std::string pidDir);
    ~CPppdBackend() override;

    bool IsAvailable() override;
    std::vector<std::string> Entries() override;
    bool StartAttempt(const std::string& entry, const std::string& user, const std::string& password,
                      std::string& error) override;
    DialProgress PollAttempt(const std::string& entry) override;
    bool ChildRunning() override;
    void StopChild(bool force) override;
    LinkInfo QueryLink(const std::string& entry) override;
    void HangUpOther(const std::string& entry) override;
    void Release() override;

    // At the gateway's end: waits up to waitMs for every child released or left behind
    // to end, kills what is left (group and descendants) and reaps it.
    static void EndChildren(int waitMs);

private:
    std::string m_strPppd, m_strPeersDir, m_strPidDir;
    pid_t m_nChild = -1;
    int m_nPidFd = -1;
    uint64_t m_nToken = 0;
    CEventLoop* m_pLoop = nullptr;
    bool m_bEndPending = false;      // the child ended; PollAttempt has not said so yet
    std::string m_strEndText;

    void OnLoopEvent(uint32_t events) override;
    // Collects the child's exit if it has ended; true when it has.
    bool Reap();
    void StopWatching();
    // The pid and interface of a pppd running `call entry` that is not our child.
    bool FindOther(const std::string& entry, pid_t& pid, std::string& interfaceName);
};
