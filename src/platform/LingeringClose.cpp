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
        : loop_(loop), fd_(fd), data_(std::move(data)), graceful_(graceful) {}
    ~CLingeringClose() override {
        loop_->Unwatch(fd_, token_);
        CloseStream(fd_, graceful_ && sent_ == data_.size());
    }
    static void Start(CEventLoop* loop, int fd, std::string data, bool graceful) {
        auto* self = new CLingeringClose(loop, fd, std::move(data), graceful);
        if (!self->Step()) {
            delete self;
            return;
        }
        self->timer_ = loop->CallAfter(kLingerMs, [self] {
            self->timer_ = 0;
            delete self;
        });
    }
    void OnLoopEvent(uint32_t) override {
        if (Step()) return;
        if (timer_) loop_->CancelCall(timer_);
        delete this;
    }

private:
    CEventLoop* loop_;
    int fd_;
    std::string data_;
    size_t sent_ = 0;
    bool graceful_;
    uint64_t token_ = 0;
    uint64_t timer_ = 0;

    // Sends what it can; true while bytes are left and the loop should wait for room.
    bool Step() {
        while (sent_ < data_.size()) {
            const ssize_t n = ::send(fd_, data_.data() + sent_, data_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Registered as the loop's own, not as the strand that let go of the socket.
            if (n < 0 && errno == EAGAIN) return loop_->WatchForLoop(fd_, this, kLoopWrite, token_) == 0;
            return false;
        }
        return false;
    }
};

}  // namespace

void LingerAndClose(CEventLoop* loop, int fd, std::string data, bool graceful) {
    CLingeringClose::Start(loop, fd, std::move(data), graceful);
}
