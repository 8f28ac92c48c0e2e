#include "core/Relay.h"

void CRelay::Start(CSafeSocket* client, CSafeSocket* server, bool urgentAsUrgent, bool closeOther) {
    m_bUrgentAsUrgent = urgentAsUrgent;
    m_bCloseOther = closeOther;
    m_dirs[0] = Direction{};
    m_dirs[1] = Direction{};
    m_dirs[0].from = client;
    m_dirs[0].to = server;
    m_dirs[1].from = server;
    m_dirs[1].to = client;
    client->AsyncSelect(kEvents);
    server->AsyncSelect(kEvents);
}

CRelay::Direction* CRelay::From(const CSafeSocket* s) {
    if (s == m_dirs[0].from) return &m_dirs[0];
    if (s == m_dirs[1].from) return &m_dirs[1];
    return nullptr;
}

void CRelay::Throttle(Direction& d, bool on) {
    if (d.throttled == on) return;
    d.throttled = on;
    d.to->WantWrite(on);
    if (!d.closed) d.from->AsyncSelect(on ? (kEvents & ~FD_READ) : kEvents);
}

void CRelay::Forward(Direction& d, const char* data, int n, int flags) {
    if (n <= 0) return;
    const uint64_t before = d.forwarded;
    d.forwarded += static_cast<uint64_t>(n);
    // A direction that comes to carry bulk sends each read on at once: held back for the
    // peer's acknowledgement, a read shorter than a segment stalls the stream.
    if (before < kBulkBytes && d.forwarded >= kBulkBytes) d.to->SetNoDelay(true);
    if (d.pending.size() == d.offset) {
        const int sent = d.to->SendNonBlocking(data, n, flags);
        if (sent == n) return;
        data += sent;
        n -= sent;
    }
    // An urgent byte that must wait goes on with the stream.
    d.pending.append(data, static_cast<size_t>(n));
    Throttle(d, true);
}

void CRelay::Push(CSafeSocket* from, const char* data, size_t len) {
    Direction* d = From(from);
    if (d && !Reverse(*d).closed) Forward(*d, data, static_cast<int>(len));
}

CRelay::Result CRelay::OnReceive(CSafeSocket* s) {
    Direction* d = From(s);
    if (!d) return Continue;
    char buf[kReadSize];
    // A few reads a notification while the other side takes everything: fewer waits for
    // bulk, and still a turn for every other connection of the loop.
    for (int i = 0; i < kReadsPerEvent; ++i) {
        int n = s->Receive(buf, sizeof buf);
        // When the peer has closed, one more read finds the end (unless the short read told
        // the socket already): the close is then reported at once, and the last bytes can
        // go out with the other side's close.
        if (n > 0 && n < static_cast<int>(sizeof buf) && s->PeerHasClosed() && !s->EndRead()) {
            try {
                n += s->Receive(buf + n, static_cast<int>(sizeof buf) - n);
            } catch (const CSocketException&) {
                // A reset met there ends the stream after these bytes have gone on, not before.
            }
        }
        // Towards a side that has closed, what arrives is dropped.
        if (!Reverse(*d).closed) Forward(*d, buf, n, s->EndRead() && ClosesAfterEnd(*d) ? MSG_MORE_FLAG : 0);
        if (n < static_cast<int>(sizeof buf) || d->throttled) break;
    }
    return Continue;
}

bool CRelay::ClosesAfterEnd(const Direction& d) const {
    // Only the server's end is sure to reach OnClose next: an owner may keep the relay
    // going after the client's end (a WWW request whose answer is still to come).
    return m_bCloseOther && &d == &m_dirs[1] && d.pending.size() == d.offset;
}

CRelay::Result CRelay::OnOutOfBand(CSafeSocket* s) {
    Direction* d = From(s);
    if (!d) return Continue;
    char c;
    if (s->Receive(&c, 1, MSG_OOB_FLAG) == 1 && !Reverse(*d).closed) Forward(*d, &c, 1, m_bUrgentAsUrgent ? MSG_OOB_FLAG : 0);
    return Continue;
}

CRelay::Result CRelay::Flush(Direction& d) {
    while (d.offset < d.pending.size()) {
        const int sent = d.to->SendNonBlocking(d.pending.data() + d.offset, static_cast<int>(d.pending.size() - d.offset));
        if (sent == 0) return Continue;
        d.offset += static_cast<size_t>(sent);
    }
    d.pending.clear();
    d.offset = 0;
    Throttle(d, false);
    if (d.closed) {
        if (m_bCloseOther) d.to->Close();
        return Finished;
    }
    return Continue;
}

CRelay::Result CRelay::OnWritable(CSafeSocket* s) {
    for (Direction& d : m_dirs)
        if (d.to == s && d.throttled) return Flush(d);
    return Continue;
}

CRelay::Result CRelay::OnClose(CSafeSocket* s) {
    Direction* d = From(s);
    if (!d || d->closed) return Continue;
    // What the closing side still had goes after what was waiting already.
    char buf[kReadSize];
    while (!s->EndRead()) {
        const int n = s->Receive(buf, sizeof buf);
        if (n <= 0) break;
        Forward(*d, buf, n);
    }
    d->closed = true;
    // Nothing more goes towards the closed side: its waiting bytes are dropped, and the
    // other side is read again so that a peer blocked on writing is not held.
    Direction& back = Reverse(*d);
    back.pending.clear();
    back.offset = 0;
    Throttle(back, false);
    if (d->pending.size() == d->offset) {
        if (m_bCloseOther) d->to->Close();
        return Finished;
    }
    return Continue;
}
