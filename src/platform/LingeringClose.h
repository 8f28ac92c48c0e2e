#pragma once
// Closing a stream socket: gracefully (the end of the stream after what was sent, unread
// input taken off first), or after bytes its owner could not send yet, which then linger
// on the loop until they have gone or their time is up.

#include <string>

class CEventLoop;

// How long a lingering close waits for its queued bytes to go.
constexpr unsigned kLingerMs = 10000;

// Closes fd now; graceful shuts the sending side first and takes unread input off, since
// closing over unread input makes the kernel reset the connection.
void CloseStream(int fd, bool graceful);

// Sends data on fd from loop, then closes it (gracefully when asked and all went).
void LingerAndClose(CEventLoop* loop, int fd, std::string data, bool graceful);
