#include "dialler/PppdBackend.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ThreadSafety.h"

namespace pppd {

std::string ExitText(int code, bool signalled) {
    if (signalled) return "The dialler was ended by signal " + std::to_string(code);
    switch (code) {
        case 0: return "The link was closed";
        case 1: return "The dialler met a fatal error";
        case 2: return "The dial-up entry has an error in its options";
        case 3: return "The dialler is not allowed to run: it needs root rights";
        case 4: return "The kernel does not support PPP";
        case 5: return "The dialler was stopped";
        case 6: return "The serial port could not be locked";
        case 7: return "The serial port could not be opened";
        case 8: return "The connect script failed";
        case 9: return "The pty command could not be run";
        case 10: return "The PPP negotiation failed";
        case 11: return "The remote computer failed to authenticate itself";
        case 12: return "The link was closed because it was idle";
        case 13: return "The link was closed at its connect time limit";
        case 14: return "Callback was negotiated: an incoming call should follow";
        case 15: return "The remote computer is not responding";
        case 16: return "The modem hung up";
        case 17: return "The PPP negotiation failed: the serial line loops back";
        case 18: return "The init script failed";
        case 19: return "The user name and password were not accepted";
        default: return "The dialler ended with exit code " + std::to_string(code);
    }
}

bool IsValidEntryName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '-' || name[0] == '.') return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

bool ParsePidFile(const std::string& text, pid_t& pid, std::string& interfaceName) {
    std::istringstream in(text);
    std::string first, second;
    if (!std::getline(in, first)) return false;
    std::getline(in, second);
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
    if (first.empty() || first.size() > 9 || first.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::stol(first);
    if (value <= 0) return false;
    pid = static_cast<pid_t>(value);
    while (!second.empty() && (second.back() == '\r' || second.back() == ' ')) second.pop_back();
    interfaceName = second.size() < IFNAMSIZ ? second : "";
    return true;
}

bool CommandLineCalls(const std::string& cmdline, const std::string& entry) {
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "call" && args[i + 1] == entry) return true;
    return false;
}

bool InterfaceUpWithAddress(const std::string& name) {
    if (name.empty()) return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool up = false;
    for (ifaddrs* i = list; i && !up; i = i->ifa_next)
        up = i->ifa_name && name == i->ifa_name && i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
             (i->ifa_flags & IFF_UP);
    freeifaddrs(list);
    return up;
}

}  // namespace pppd

namespace {

std::string ReadSmallFile(const std::string& path, size_t limit = 4096) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::string data(limit, '\0');
    in.read(data.data(), static_cast<std::streamsize>(limit));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

bool ProcessExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Every process below pid: its children, theirs, and so on, read from /proc. A script
// that pppd runs in a session of its own is found this way while pppd still lives.
std::vector<pid_t> Descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parentOf;   // pid, parent
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0) continue;
            // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
            const std::string stat = ReadSmallFile("/proc/" + std::string(e->d_name) + "/stat", 512);
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            if (rest >> state >> ppid) parentOf.emplace_back(pid, ppid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> out = {root};
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, ppid] : parentOf)
            if (ppid == out[i]) out.push_back(pid);
    out.erase(out.begin());
    return out;
}

// Whether any process (a zombie leader included) is still in the process group.
bool GroupExists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Signals the child's process group and, with SIGKILL, every process below the leader as
// well, so that nothing it started outlives it.
void SignalGroup(pid_t pgid, int signo) {
    const std::vector<pid_t> below = signo == SIGKILL ? Descendants(pgid) : std::vector<pid_t>();
    ::kill(-pgid, signo);
    for (pid_t pid : below) ::kill(pid, signo);
}

// The process groups of children that were asked to end, or whose leader ended before
// the rest of the group: a thread of its own waits for each, reaps the leader, and kills
// whatever is left of the group after its grace time. At shutdown, WaitAll bounds the
// wait and kills the rest, so no child outlives the gateway.
class CGroupReaper {
public:
    static CGroupReaper& Instance() {
        // Never destroyed: its thread may still run while the process exits.
        static CGroupReaper* reaper = new CGroupReaper();
        return *reaper;
    }

    // leader: the group's leader when it is still to be reaped here, else -1.
    void Add(pid_t pgid, pid_t leader, int graceMs) {
        tv::LockGuard<tv::Mutex> g(m_lock);
        ::kill(-pgid, SIGTERM);
        m_groups.push_back({pgid, leader, Now() + graceMs, false});
        if (!m_bRunning) {
            m_bRunning = true;
            std::thread([this] { Run(); }).detach();
        }
    }

    void WaitAll(int ms) {
        tv::WaitLock g(m_lock);
        auto none = [this]() NO_THREAD_SAFETY_ANALYSIS { return m_groups.empty(); };
        if (!m_done.wait_for(g.get(), std::chrono::milliseconds(ms), none)) {
            // Out of time: everything left is killed now.
            for (Group& group : m_groups) group.killAt = 0;
            m_done.wait_for(g.get(), std::chrono::milliseconds(kKilledWaitMs), none);
        }
    }

private:
    struct Group {
        pid_t pgid;
        pid_t leader;
        int64_t killAt;
        bool killed;
    };
    static constexpr int kStepMs = 20;
    // A group still there this long after SIGKILL (a process stuck in the kernel) is left.
    static constexpr int kKilledWaitMs = 2000;

    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void Run() {
        tv::WaitLock g(m_lock);
        while (!m_groups.empty()) {
            const int64_t now = Now();
            for (auto it = m_groups.begin(); it != m_groups.end();) {
                Group& group = *it;
                if (group.leader > 0 && ::waitpid(group.leader, nullptr, WNOHANG) != 0) group.leader = -1;
                if (group.leader <= 0 && !GroupExists(group.pgid)) {
                    it = m_groups.erase(it);
                    continue;
                }
                if (!group.killed && now >= group.killAt) {
                    SignalGroup(group.pgid, SIGKILL);
                    group.killed = true;
                    group.killAt = now + kKilledWaitMs;
                } else if (group.killed && now >= group.killAt) {
                    it = m_groups.erase(it);
                    continue;
                }
                ++it;
            }
            if (m_groups.empty()) break;
            m_done.wait_for(g.get(), std::chrono::milliseconds(kStepMs));
        }
        m_bRunning = false;
        m_done.notify_all();
    }

    tv::Mutex m_lock;
    std::condition_variable m_done;
    std::vector<Group> m_groups GUARDED_BY(m_lock);
    bool m_bRunning GUARDED_BY(m_lock) = false;
};

}  // namespace

CPppdBackend::CPppdBackend(std::string pppdPath, std::string peersDir, std::string pidDir)
    : m_strPppd(std::move(pppdPath)), m_strPeersDir(std::move(peersDir)), m_strPidDir(std::move(pidDir)) {}

CPppdBackend::~CPppdBackend() { Release(); }

bool CPppdBackend::IsAvailable() {
    struct stat st{};
    return ::stat(m_strPppd.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(m_strPppd.c_str(), X_OK) == 0;
}

std::vector<std::string> CPppdBackend::Entries() {
    std::vector<std::string> out;
    DIR* dir = ::opendir(m_strPeersDir.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (!pppd::IsValidEntryName(name)) continue;
        struct stat st{};
        if (::stat((m_strPeersDir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool CPppdBackend::StartAttempt(const std::string& entry, const std::string& user, const std::string& password,
                                std::string& error) {
    Reap();
    if (m_nChild > 0) {
        error = "The dialler is still running";
        return false;
    }
    if (!pppd::IsValidEntryName(entry)) {
        error = "The dial-up entry cannot be found";
        return false;
    }
    // The child reads the password from fd 3; it never appears on a command line.
    constexpr int kPasswordFd = 3;
    std::vector<std::string> args = {m_strPppd, "call", entry, "nodetach", "linkname", entry};
    if (!user.empty()) args.insert(args.end(), {"user", user});
    int pipeFds[2] = {-1, -1};
    if (!password.empty()) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = "The dialler could not be started";
            return false;
        }
        // The whole password fits in the pipe's buffer, so this write never waits.
        ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
        const ssize_t n = ::write(pipeFds[1], password.data(), password.size());
        ::close(pipeFds[1]);
        if (n != static_cast<ssize_t>(password.size())) {
            ::close(pipeFds[0]);
            error = "The password is too long";
            return false;
        }
        args.insert(args.end(), {"plugin", "passwordfd.so", "passwordfd", std::to_string(kPasswordFd)});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (pipeFds[0] >= 0) posix_spawn_file_actions_adddup2(&actions, pipeFds[0], kPasswordFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, pipeFds[0] >= 0 ? kPasswordFd + 1 : 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked, whatever this
    // process has set for its own threads.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, m_strPppd.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    if (rc != 0) {
        error = "The dialler could not be started";
        return false;
    }
    m_nChild = pid;
    m_bEndPending = false;
    m_strEndText.clear();
    // Watched on the manager's loop; without a pidfd the manager's polls reap it.
    m_nPidFd = PidFdOpen(pid);
    if (m_nPidFd >= 0) {
        ::fcntl(m_nPidFd, F_SETFD, FD_CLOEXEC);
        m_pLoop = CEventLoop::Current();
        if (m_pLoop && m_pLoop->Watch(m_nPidFd, this, kLoopRead, m_nToken) != 0) m_pLoop = nullptr;
    }
    return true;
}

void CPppdBackend::OnLoopEvent(uint32_t) {
    if (Reap()) Changed();
}

void CPppdBackend::StopWatching() {
    if (m_nPidFd < 0) return;
    // Only the loop that watches it is told; closing the fd takes it out of any poller.
    if (m_pLoop && m_pLoop == CEventLoop::Current()) m_pLoop->Unwatch(m_nPidFd, m_nToken);
    m_pLoop = nullptr;
    ::close(m_nPidFd);
    m_nPidFd = -1;
    m_nToken = 0;
}

bool CPppdBackend::Reap() {
    if (m_nChild <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(m_nChild, &status, WNOHANG);
    if (r == 0) return false;
    if (r == m_nChild) {
        m_strEndText = WIFSIGNALED(status) ? pppd::ExitText(WTERMSIG(status), true)
                                           : pppd::ExitText(WEXITSTATUS(status), false);
        // Processes that pppd started in its group and left behind go with it.
        if (GroupExists(m_nChild)) CGroupReaper::Instance().Add(m_nChild, -1, kGroupGraceMs);
    } else {
        m_strEndText = pppd::ExitText(1, false);
    }
    m_bEndPending = true;
    m_nChild = -1;
    StopWatching();
    return true;
}

DialProgress CPppdBackend::PollAttempt(const std::string& entry) {
    DialProgress p;
    Reap();
    if (m_bEndPending) {
        m_bEndPending = false;
        p.phase = DialProgress::kEnded;
        p.errorText = m_strEndText;
        return p;
    }
    if (m_nChild <= 0) return p;
    pid_t pid = 0;
    std::string ifname;
    if (pppd::ParsePidFile(ReadSmallFile(m_strPidDir + "/ppp-" + entry + ".pid"), pid, ifname) &&
        pid == m_nChild && !ifname.empty()) {
        if (pppd::InterfaceUpWithAddress(ifname)) {
            p.phase = DialProgress::kUp;
            return p;
        }
        // The link exists and IP is being negotiated.
        p.state = kStateProjection;
    }
    p.phase = DialProgress::kRunning;
    return p;
}

bool CPppdBackend::ChildRunning() {
    Reap();
    return m_nChild > 0;
}

void CPppdBackend::StopChild(bool force) {
    // The child leads a process group of its own: the signal reaches what it started too.
    if (m_nChild > 0) SignalGroup(m_nChild, force ? SIGKILL : SIGTERM);
}

bool CPppdBackend::FindOther(const std::string& entry, pid_t& pid, std::string& interfaceName) {
    // pppd writes a pid file for every link it holds: "IFNAME.pid" with its pid, and
    // "ppp-LINKNAME.pid" with its pid and interface when a link name is set. A pid counts
    // only while its process runs `call entry`, so a stale file or a reused pid is no link.
    DIR* dir = ::opendir(m_strPidDir.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
        pid_t p = 0;
        std::string ifname;
        if (!pppd::ParsePidFile(ReadSmallFile(m_strPidDir + "/" + name), p, ifname)) continue;
        if (p == m_nChild || !ProcessExists(p)) continue;
        if (!pppd::CommandLineCalls(ReadSmallFile("/proc/" + std::to_string(p) + "/cmdline"), entry)) continue;
        if (ifname.empty() && name.compare(0, 4, "ppp-") != 0) ifname = name.substr(0, name.size() - 4);
        if (ifname.empty()) continue;
        pid = p;
        interfaceName = ifname;
        found = true;
        break;
    }
    ::closedir(dir);
    return found;
}

LinkInfo CPppdBackend::QueryLink(const std::string& entry) {
    LinkInfo info;
    if (!pppd::IsValidEntryName(entry)) return info;
    Reap();
    pid_t pid = 0;
    std::string ifname;
    if (m_nChild > 0 && pppd::ParsePidFile(ReadSmallFile(m_strPidDir + "/ppp-" + entry + ".pid"), pid, ifname) &&
        pid == m_nChild && pppd::InterfaceUpWithAddress(ifname))
        return {true, true};
    if (FindOther(entry, pid, ifname) && pppd::InterfaceUpWithAddress(ifname)) info.up = true;
    return info;
}

void CPppdBackend::HangUpOther(const std::string& entry) {
    pid_t pid = 0;
    std::string ifname;
    // Only a process that is verifiably `pppd call entry` gets the signal.
    if (FindOther(entry, pid, ifname)) ::kill(pid, SIGTERM);
}

void CPppdBackend::Release() {
    StopWatching();
    if (m_nChild > 0) {
        // Asked to end (again), then killed with its group once the grace time is over.
        if (!Reap()) CGroupReaper::Instance().Add(m_nChild, m_nChild, kGroupGraceMs);
        m_nChild = -1;
    }
}

void CPppdBackend::EndChildren(int waitMs) { CGroupReaper::Instance().WaitAll(waitMs); }
