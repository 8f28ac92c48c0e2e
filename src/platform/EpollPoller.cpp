// The loop's poller on epoll. The project's event bits are epoll's own numbers, so nothing
// is translated on the way.

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/Poller.h"

// Implements the loop's poller over one epoll instance. Add and Modify register a descriptor with
// an event mask and a 64-bit token, Remove drops it, and Wait copies ready masks and tokens into
// the caller's array. The asserts make the project's event bits equal to epoll's, so masks pass
// through untranslated in both directions.
static_assert(kLoopRead == EPOLLIN && kLoopUrgent == EPOLLPRI && kLoopWrite == EPOLLOUT);
static_assert(kLoopError == EPOLLERR && kLoopHangUp == EPOLLHUP && kLoopPeerClosed == EPOLLRDHUP);
static_assert(kLoopExclusive == EPOLLEXCLUSIVE);

namespace {

class CEpollPoller : public CPoller {
public:
    // Without an epoll descriptor no loop can run, so a failure here aborts the process.
    CEpollPoller() : m_nFd(::epoll_create1(EPOLL_CLOEXEC)) {
        if (m_nFd < 0) {
            std::perror("epoll_create1");
            std::abort();
        }
    }
    ~CEpollPoller() override { ::close(m_nFd); }

    int Add(int fd, uint32_t events, uint64_t token) override { return Ctl(EPOLL_CTL_ADD, fd, events, token); }
    int Modify(int fd, uint32_t events, uint64_t token) override { return Ctl(EPOLL_CTL_MOD, fd, events, token); }
    int Remove(int fd) override { return ::epoll_ctl(m_nFd, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno; }

    int Wait(PollEvent* out, int max, int timeoutMs) override {
        epoll_event events[256];
        // The stack array holds 256 events, so a larger max is clamped; the return value tells how
        // many entries of out were filled.
        if (max > 256) max = 256;
        const int n = ::epoll_wait(m_nFd, events, max, timeoutMs);
        // Wait reports failure as a negative errno, which the loop compares with -EINTR, while
        // Add, Modify and Remove return 0 or the positive errno.
        if (n < 0) return -errno;
        for (int i = 0; i < n; ++i) out[i] = {events[i].events, events[i].data.u64};
        return n;
    }

private:
    int m_nFd;

    int Ctl(int op, int fd, uint32_t events, uint64_t token) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = token;
        return ::epoll_ctl(m_nFd, op, fd, &ev) == 0 ? 0 : errno;
    }
};

}  // namespace

std::unique_ptr<CPoller> MakeSystemPoller() { return std::make_unique<CEpollPoller>(); }
