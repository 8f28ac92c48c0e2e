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
    SocketThread(int fd, std::atomic<int>& exits) : m_nFd(fd), m_nExits(exits) {}
    // Attaching with FD_READ and FD_CLOSE is what makes incoming data reach OnReceive; returning
    // false here would end the thread before any loop runs.
    bool InitInstance() override { return m_socket.Attach(m_nFd, FD_READ | FD_CLOSE); }
    int ExitInstance() override {
        m_socket.Close();
        // The shared counter is the test's only evidence that ExitInstance still ran after the
        // handler threw.
        ++m_nExits;
        return 0;
    }

private:
    int m_nFd;
    std::atomic<int>& m_nExits;
    ThrowingSocket m_socket;
};

}  // namespace

TEST(Thread, ExceptionInSocketHandlerEndsOnlyThatThread) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::atomic<int> exits{0};
    auto* t = new SocketThread(fds[0], exits);
    ASSERT_TRUE(t->CreateThread());
    // One byte makes fds[0] readable and so triggers the throwing OnReceive; MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(fds[1], "x", 1, MSG_NOSIGNAL), 1);
    // Passing requires exactly one ExitInstance call, and the test process must still be alive to
    // see it.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return exits == 1; }));
    ::close(fds[1]);
}
