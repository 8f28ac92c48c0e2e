#include "platform/Acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ThreadSafety.h"

std::atomic<uint64_t> CListenGroup::s_nPauses{0};

namespace {
bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

// One loop's watch of the group's socket. Everything but the lock, the stop flag and the
// accept function is used on that loop's thread only.
struct CListenGroup::PerLoop : public CLoopHandler {
    PerLoop(CListenGroup& g, CEventLoop* l) : group(g), loop(l) {}

    CListenGroup& group;
    CEventLoop* loop;
    // Held while the accept function runs, so that Stop can wait for a batch to end.
    tv::Mutex lock;
    bool stopped GUARDED_BY(lock) = false;
    // Keeps the group alive while this loop watches it.
    std::shared_ptr<CListenGroup> keep;
    uint64_t token = 0;
    bool paused = false;
    bool hookPending = false;
    uint64_t restCall = 0;
    uint64_t pressureUntil = 0;

    // Only End lets go of the group: Stop posts it once to every loop, after this Begin,
    // so the group outlives every call that Start and Stop have queued.
    void Begin() {
        TV_ASSERT_ON_LOOP(loop);
        if (Stopped()) return;
        // A loop that cannot watch it leaves the accepting to the others.
        if (loop->WatchForLoop(group.m_nFd, this, kLoopRead | kLoopExclusive, token) != 0) paused = true;
    }

    bool Stopped() {
        tv::LockGuard<tv::Mutex> g(lock);
        return stopped;
    }

    // Lets go of the socket on this loop; the last loop to let go closes it.
    void End() {
        TV_ASSERT_ON_LOOP(loop);
        loop->Unwatch(group.m_nFd, token);
        if (restCall) loop->CancelCall(restCall);
        restCall = 0;
        paused = true;
        std::shared_ptr<CListenGroup> last = std::move(keep);
    }

    void OnLoopEvent(uint32_t) override {
        TV_ASSERT_ON_LOOP(loop);
        bool rest = false;
        {
            tv::LockGuard<tv::Mutex> g(lock);
            if (stopped) {
                // Stop has posted the end already; nothing is taken meanwhile.
                return;
            }
            const bool pressed = pressureUntil != 0 && NowMs() < pressureUntil;
            // Under pressure one connection at a time, so that the session it starts has
            // made its own connection before the next one is taken.
            const int batch = pressed ? 1 : kBatch;
            for (int i = 0; i < batch; ++i) {
                if (pressed && !RoomForSession()) {
                    rest = true;
                    break;
                }
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                int h;
                do {
                    h = ::accept4(group.m_nFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
                } while (h < 0 && errno == EINTR);
                if (h < 0) {
                    // ECONNABORTED: that one gave up in the queue; the next may wait.
                    if (errno == ECONNABORTED) continue;
                    rest = OutOfDescriptors(errno);
                    break;
                }
                group.m_accepted(h, peer.sin_addr.s_addr);
            }
        }
        if (rest) Pause();
    }

    // True when two descriptors are free: the accepted one and the session's own.
    bool RoomForSession() {
        const int a = ::fcntl(group.m_nFd, F_DUPFD_CLOEXEC, 0);
        if (a < 0) return false;
        const int b = ::fcntl(group.m_nFd, F_DUPFD_CLOEXEC, 0);
        ::close(a);
        if (b < 0) return false;
        ::close(b);
        return true;
    }

    // No descriptor is left: the connections wait in the kernel's queue until one frees.
    void Pause() {
        if (paused) return;
        paused = true;
        ++s_nPauses;
        pressureUntil = NowMs() + kPressureMs;
        loop->Unwatch(group.m_nFd, token);
        std::weak_ptr<CListenGroup> weak = group.weak_from_this();
        PerLoop* self = this;
        restCall = loop->CallAfter(kRestMs, [weak, self] {
            if (auto g = weak.lock()) {
                self->restCall = 0;
                self->Resume();
            }
        });
        if (!hookPending) {
            hookPending = true;
            loop->WhenStrandEnds([weak, self] {
                if (auto g = weak.lock()) {
                    self->hookPending = false;
                    self->Resume();
                }
            });
        }
    }

    void Resume() {
        if (!paused || !keep || Stopped()) return;
        paused = false;
        if (restCall) loop->CancelCall(restCall);
        restCall = 0;
        // Watched again: connections that wait are reported at once.
        if (loop->WatchForLoop(group.m_nFd, this, kLoopRead | kLoopExclusive, token) != 0) Pause();
    }
};

std::shared_ptr<CListenGroup> CListenGroup::Start(SOCKET listenFd, AcceptFn accepted, int& err) {
    std::shared_ptr<CListenGroup> group(new CListenGroup());
    group->m_nFd = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
    if (group->m_nFd < 0) {
        err = errno;
        return nullptr;
    }
    group->m_accepted = std::move(accepted);
    for (CEventLoop* loop : CEventLoop::Pool()) group->m_loops.push_back(std::make_unique<PerLoop>(*group, loop));
    for (auto& p : group->m_loops) {
        p->keep = group;
        PerLoop* per = p.get();
        p->loop->Post([per] { per->Begin(); });
    }
    return group;
}

void CListenGroup::Stop() {
    if (m_bStopped.exchange(true)) return;
    // Connections stop coming at once, whatever the loops are doing.
    (void)::shutdown(m_nFd, SHUT_RDWR);
    for (auto& p : m_loops) {
        {
            tv::LockGuard<tv::Mutex> g(p->lock);
            p->stopped = true;
        }
        PerLoop* per = p.get();
        p->loop->Post([per] { per->End(); });
    }
}

CListenGroup::~CListenGroup() {
    if (m_nFd >= 0) ::close(m_nFd);
}
