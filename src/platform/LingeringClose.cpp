#include "platform/LingeringClose.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Thread.h"

void CloseStream(int fd, bool graceful) {
    if (graceful) {
        (void)::shutdown(fd, SHUT_WR);
        char buf[4096];
        for (int i = 0; i < 16; ++i)
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
}

namespace {

// A descriptor whose socket object let go while bytes were still queued for it: it lives
// on the loop until the bytes have gone (or its time is up), then closes.
class CLingeringClose : public CLoopHandler {
public:
    CLingeringClose(CEventLoop* loop, int fd, std::string data, bool graceful)
        : m_pLoop(loop), m_nFd(fd), m_strData(std::move(data)), m_bGraceful(graceful) {}
    ~CLingeringClose() override {
        m_pLoop->Unwatch(m_nFd, m_nToken);
        CloseStream(m_nFd, m_bGraceful && m_nSent == m_strData.size());
    }
    static void Start(CEventLoop* loop, int fd, std::string data, bool graceful) {
        auto* self = new CLingeringClose(loop, fd, std::move(data), graceful);
        if (!self->Step()) {
            delete self;
            return;
        }
        self->m_nTimer = loop->CallAfter(kLingerMs, [self] {
            self->m_nTimer = 0;
            delete self;
        });
    }
    void OnLoopEvent(uint32_t) override {
        if (Step()) return;
        if (m_nTimer) m_pLoop->CancelCall(m_nTimer);
        delete this;
    }

private:
    CEventLoop* m_pLoop;
    int m_nFd;
    std::string m_strData;
    size_t m_nSent = 0;
    bool m_bGraceful;
    uint64_t m_nToken = 0;
    uint64_t m_nTimer = 0;

    // Sends what it can; true while bytes are left and the loop should wait for room.
    bool Step() {
        while (m_nSent < m_strData.size()) {
            const ssize_t n = ::send(m_nFd, m_strData.data() + m_nSent, m_strData.size() - m_nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                m_nSent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Registered as the loop's own, not as the strand that let go of the socket.
            if (n < 0 && errno == EAGAIN) return m_pLoop->WatchForLoop(m_nFd, this, kLoopWrite, m_nToken) == 0;
            return false;
        }
        return false;
    }
};

}  // namespace

void LingerAndClose(CEventLoop* loop, int fd, std::string data, bool graceful) {
    CLingeringClose::Start(loop, fd, std::move(data), graceful);
}
