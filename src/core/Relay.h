#pragma once
// CRelay: passes bytes both ways between two connected sockets of one session, in order,
// without ever blocking on a send. When one side cannot take more, what it could not take
// waits here and reading from the other side stops until it has gone, so two peers that
// both write before they read never hold each other up. Urgent bytes stay urgent.
//
// There is no half-close: when one side closes, what it still had is passed on, then the
// other side is closed; whatever the other side sends meanwhile is read and dropped.
// Used on the owning session's thread only; the session forwards its socket notifications.

#include <cstdint>
#include <string>

#include "core/SafeSocket.h"

class CRelay {
public:
    enum Result { Continue, Finished };

    // Bytes per read, on the handler's stack: small enough to stay in the nearest cache.
    static constexpr int kReadSize = 16384;
    // Reads at most per notification, while each one fills the buffer.
    static constexpr int kReadsPerEvent = 16;
    // Bytes passed one way after which that way's sends go out without delay.
    static constexpr uint64_t kBulkBytes = 65536;

    // The two sockets, already connected; selects reads, urgent data and closes on both.
    // With urgentAsUrgent clear, urgent bytes go on as ordinary data.
    // With closeOther clear, the relay ends when one side has closed and its last bytes
    // have gone, and leaves the other side open for its owner.
    void Start(CSafeSocket* client, CSafeSocket* server, bool urgentAsUrgent = true, bool closeOther = true);
    bool Started() const { return m_dirs[0].from != nullptr; }
    bool Owns(const CSafeSocket* s) const { return Started() && (s == m_dirs[0].from || s == m_dirs[1].from); }

    // Passes bytes on as if they had been read from from (bytes a session read itself
    // before the relay started, or while it read from from itself). Raises on failure.
    void Push(CSafeSocket* from, const char* data, size_t len);

    // Each returns Finished when the relay is over and the session should end. They raise
    // CSocketException on a failed read or send.
    Result OnReceive(CSafeSocket* s);
    Result OnOutOfBand(CSafeSocket* s);
    Result OnWritable(CSafeSocket* s);
    Result OnClose(CSafeSocket* s);

    // Bytes still waiting to be passed on, in both directions.
    size_t Pending() const { return m_dirs[0].pending.size() - m_dirs[0].offset + m_dirs[1].pending.size() - m_dirs[1].offset; }

private:
    struct Direction {
        CSafeSocket* from = nullptr;
        CSafeSocket* to = nullptr;
        std::string pending;   // bytes that to could not take yet
        size_t offset = 0;     // how much of pending has gone
        bool throttled = false;
        bool closed = false;   // from has closed; to closes once pending is gone
        uint64_t forwarded = 0;  // to sends without delay from kBulkBytes on
    };
    Direction m_dirs[2];
    bool m_bUrgentAsUrgent = true;
    bool m_bCloseOther = true;

    static constexpr long kEvents = FD_READ | FD_OOB | FD_CLOSE;

    Direction* From(const CSafeSocket* s);
    Direction& Reverse(Direction& d) { return &d == &m_dirs[0] ? m_dirs[1] : m_dirs[0]; }
    void Forward(Direction& d, const char* data, int n, int flags = 0);
    // True when the relay itself closes d's destination as soon as d's source has ended,
    // so that the last bytes may be held back to go out with that close.
    bool ClosesAfterEnd(const Direction& d) const;
    void Throttle(Direction& d, bool on);
    Result Flush(Direction& d);
};
