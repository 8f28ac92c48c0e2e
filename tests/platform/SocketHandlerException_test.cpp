// An exception that escapes a socket notification handler ends that thread only.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>

#include "TestSupport.h"
#include "core/SocketManager.h"
#include "platform/AsyncSocket.h"

using tvtest::RunningApp;

namespace {

class ThrowingSocket : public CAsyncSocket {
public:
    void OnReceive(int) override { throw std::runtime_error("handler failure"); }
};

class SocketThread : public CSocketManager {
public:
    SocketThread(int fd, std::atomic<int>& exits) : fd_(fd), exits_(exits) {}
    bool InitInstance() override { return socket_.Attach(fd_, FD_READ | FD_CLOSE); }
    int ExitInstance() override {
        socket_.Close();
        ++exits_;
        return 0;
    }

private:
    int fd_;
    std::atomic<int>& exits_;
    ThrowingSocket socket_;
};

}  // namespace

TEST(Thread, ExceptionInSocketHandlerEndsOnlyThatThread) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::atomic<int> exits{0};
    auto* t = new SocketThread(fds[0], exits);
    ASSERT_TRUE(t->CreateThread());
    ASSERT_EQ(::send(fds[1], "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return exits == 1; }));
    ::close(fds[1]);
}
