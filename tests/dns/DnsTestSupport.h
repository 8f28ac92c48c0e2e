#pragma once
// A scripted upstream name server on loopback (UDP and TCP on one port) for the DNS
// server's tests, and a small query builder. Names under .test (TTL 300 unless said):
//   ok.test       A 192.0.2.10, AAAA 2001:db8::10, MX 10 mail.test, TXT "hello",
//                 type 65 "\0\1\0"; *.ok.test A 192.0.2.10
//   10.2.0.192.in-addr.arpa  PTR ok.test
//   alias.test    CNAME ok.test, then its A record (the owner names compressed)
//   missing.test  name error, SOA with TTL 300 and minimum 2
//   noaddr.test   no error, no records
//   silent.test   never answered
//   big.test      TXT, 12 records of 250 bytes: over UDP only a truncated reply
//   *.long.test   CNAME to a 250-byte name, then its A record
//   anything else REFUSED
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/UdpTestSupport.h"

namespace tvtest {

inline std::string DnsName(const std::string& dotted) {
    std::string out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + std::string(1, '\0');
}

inline std::string Be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A query datagram: id, flags, one question.
inline std::string DnsQuery(const std::string& dotted, unsigned type = 1, unsigned klass = 1, unsigned id = 0x4242,
                            unsigned flags = 0x0100) {
    return Be16(id) + Be16(flags) + Be16(1) + Be16(0) + Be16(0) + Be16(0) + DnsName(dotted) + Be16(type) + Be16(klass);
}

inline int DnsRcode(const std::string& reply) { return reply.size() >= 4 ? (reply[3] & 0x0F) : -1; }
inline unsigned DnsAnCount(const std::string& reply) {
    return reply.size() >= 8 ? (static_cast<uint8_t>(reply[6]) << 8) | static_cast<uint8_t>(reply[7]) : 0;
}

class ScriptedUpstream {
public:
    // The 250-byte name in wire form that *.long.test points to.
    static std::string LongTarget() {
        return std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e') + "." +
               std::string(52, 'f') + ".test";
    }

    ScriptedUpstream() {
        // The same port number for UDP and TCP: a UDP port whose TCP twin another test
        // holds is given up for another.
        for (int attempt = 0; attempt < 50 && !m_bTcpOk; ++attempt) {
            m_pSocket = std::make_unique<UdpSocket>();
            if (m_nListener >= 0) ::close(m_nListener);
            m_nListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(m_nListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa = Loopback(m_pSocket->Port());
            m_bTcpOk = ::bind(m_nListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(m_nListener, 16) == 0;
        }
        m_thread = std::thread([this] { Loop(); });
        m_tcpThread = std::thread([this] { TcpLoop(); });
    }
    ~ScriptedUpstream() {
        m_bStop = true;
        m_thread.join();
        m_tcpThread.join();
        ::close(m_nListener);
    }
    bool TcpListening() const { return m_bTcpOk; }
    size_t TcpQueries() const { return m_nTcpQueries; }
    unsigned Port() const { return m_pSocket->Port(); }
    // Names asked for, in order, with their type: "ok.test/1".
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }
    size_t SeenCount(const std::string& entry) {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (auto& s : m_seen) n += s == entry;
        return n;
    }

private:
    std::unique_ptr<UdpSocket> m_pSocket;
    int m_nListener = -1;
    bool m_bTcpOk = false;
    std::atomic<size_t> m_nTcpQueries{0};
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<std::string> m_seen;
    std::thread m_thread;
    std::thread m_tcpThread;

    // The question of a query: dotted name, type, and the section's bytes.
    static bool Question(const std::string& q, std::string& dotted, unsigned& type, std::string& section) {
        if (q.size() < 17) return false;
        size_t i = 12;
        dotted.clear();
        while (i < q.size() && q[i] != 0) {
            const size_t n = static_cast<uint8_t>(q[i]);
            if (!dotted.empty()) dotted += '.';
            dotted += q.substr(i + 1, n);
            i += 1 + n;
        }
        if (i + 5 > q.size()) return false;
        type = (static_cast<uint8_t>(q[i + 1]) << 8) | static_cast<uint8_t>(q[i + 2]);
        section = q.substr(12, i + 5 - 12);
        return true;
    }

    void TcpLoop() {
        while (!m_bStop && m_bTcpOk) {
            pollfd p{m_nListener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(m_nListener, nullptr, nullptr);
            if (fd < 0) continue;
            // One connection at a time; each message is answered in turn.
            std::string in;
            for (int idle = 0; !m_bStop && idle < 40;) {
                pollfd c{fd, POLLIN, 0};
                if (::poll(&c, 1, 50) <= 0) {
                    ++idle;
                    continue;
                }
                char buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                while (in.size() >= 2) {
                    const size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
                    if (in.size() < 2 + len) break;
                    const std::string q = in.substr(2, len);
                    in.erase(0, 2 + len);
                    std::string dotted, section;
                    unsigned type = 0;
                    if (!Question(q, dotted, type, section)) continue;
                    ++m_nTcpQueries;
                    const std::string reply = Answer(q.substr(0, 2), dotted, type, section, true);
                    const std::string framed = Be16(reply.size()) + reply;
                    (void)::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
                }
            }
            ::close(fd);
        }
    }

    static bool EndsWith(const std::string& s, const std::string& suffix) {
        return s.size() >= suffix.size() && strcasecmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
    }

    void Loop() {
        while (!m_bStop) {
            std::string q;
            unsigned from = 0;
            if (!m_pSocket->Recv(q, &from, 50)) continue;
            std::string dotted, section;
            unsigned type = 0;
            if (!Question(q, dotted, type, section)) continue;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_seen.push_back(dotted + "/" + std::to_string(type));
            }
            std::string reply = Answer(q.substr(0, 2), dotted, type, section, false);
            if (!reply.empty()) m_pSocket->SendTo(reply, from);
        }
    }

    static std::string Answer(const std::string& id, const std::string& name, unsigned type,
                              const std::string& question, bool tcp) {
        const std::string addr("\xC0\x00\x02\x0A", 4);
        auto head = [&](unsigned rcode, unsigned an, unsigned ns = 0, unsigned flags = 0x8180) {
            return id + Be16(flags | rcode) + Be16(1) + Be16(an) + Be16(ns) + Be16(0) + question;
        };
        auto record = [](const std::string& owner, unsigned rtype, const std::string& data) {
            return owner + Be16(rtype) + Be16(1) + std::string("\x00\x00\x01\x2C", 4) + Be16(data.size()) + data;
        };
        const std::string atQuestion("\xC0\x0C", 2);
        auto is = [&](const char* n) { return strcasecmp(name.c_str(), n) == 0; };
        if (is("ok.test")) {
            switch (type) {
                case 1: return head(0, 1) + record(atQuestion, 1, addr);
                case 28: return head(0, 1) + record(atQuestion, 28, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x10");
                case 15: return head(0, 1) + record(atQuestion, 15, Be16(10) + DnsName("mail.test"));
                case 16: return head(0, 1) + record(atQuestion, 16, "\x05hello");
                case 65: return head(0, 1) + record(atQuestion, 65, std::string("\x00\x01\x00", 3));
                default: return head(0, 0);
            }
        }
        if (EndsWith(name, ".ok.test") && type == 1) return head(0, 1) + record(atQuestion, 1, addr);
        if (is("10.2.0.192.in-addr.arpa") && type == 12) return head(0, 1) + record(atQuestion, 12, DnsName("ok.test"));
        if (is("alias.test")) {
            // "ok" + a pointer to the question's "test" label (offset 12 + 6).
            const std::string ok = std::string("\x02ok\xC0\x12", 5);
            return head(0, 2) + record(atQuestion, 5, ok) + record(ok, 1, addr);
        }
        if (is("missing.test")) {
            const std::string soa = DnsName("ns.test") + DnsName("host.test") + std::string(16, '\1') +
                                    std::string("\x00\x00\x00\x02", 4);
            return head(3, 0, 1) + record(DnsName("test"), 6, soa);
        }
        if (is("noaddr.test")) return head(0, 0);
        if (is("silent.test")) return "";
        if (is("big.test")) {
            if (!tcp) return head(0, 0, 0, 0x8380);   // TC
            std::string out = head(0, 12);
            for (int i = 0; i < 12; ++i) out += record(atQuestion, 16, std::string(1, char(249)) + std::string(249, char('a' + i)));
            return out;
        }
        if (EndsWith(name, ".long.test")) {
            // The A record's owner points at the CNAME's data, so the reply fits in 512 bytes.
            const std::string target = DnsName(LongTarget());
            const size_t at = 12 + question.size() + 2 + 10;
            const std::string atTarget{static_cast<char>(0xC0 | (at >> 8)), static_cast<char>(at)};
            return head(0, 2) + record(atQuestion, 5, target) + record(atTarget, 1, addr);
        }
        return head(5, 0);
    }
};

// An upstream that notes the ID and source port of every query and answers each with
// A 192.0.2.10 (TTL 300). With hold, answers wait until that many queries have come (or
// three seconds passed), so that many are outstanding at once. With forge, each real answer
// is preceded by forged ones (A 6.6.6.6): the right ID from another port, another ID from
// the right port, and the right ID and port for another name.
class RecordingUpstream {
public:
    struct Query {
        uint16_t id;
        unsigned port;
        std::string name;
    };
    explicit RecordingUpstream(size_t hold = 0, bool forge = false) : m_nHold(hold), m_bForge(forge) {
        m_thread = std::thread([this] { Loop(); });
    }
    ~RecordingUpstream() {
        m_bStop = true;
        m_thread.join();
    }
    unsigned Port() const { return m_pSocket.Port(); }
    std::vector<Query> Queries() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_queries;
    }
    static std::string AnswerA(const std::string& query, const std::string& address) {
        size_t i = 12;
        while (i < query.size() && query[i] != 0) i += 1 + static_cast<uint8_t>(query[i]);
        const std::string question = query.substr(12, i + 5 - 12);
        return query.substr(0, 2) + Be16(0x8180) + Be16(1) + Be16(1) + Be16(0) + Be16(0) + question +
               std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x01\x2C\x00\x04", 12) + address;
    }

private:
    UdpSocket m_pSocket;
    UdpSocket m_other;
    size_t m_nHold;
    bool m_bForge;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<Query> m_queries;
    std::thread m_thread;

    void Loop() {
        std::vector<std::pair<std::string, unsigned>> held;
        auto first = std::chrono::steady_clock::now();
        while (!m_bStop) {
            std::string q;
            unsigned from = 0;
            if (m_pSocket.Recv(q, &from, 20) && q.size() >= 17) {
                size_t i = 12;
                std::string dotted;
                while (i < q.size() && q[i] != 0) {
                    const size_t n = static_cast<uint8_t>(q[i]);
                    if (!dotted.empty()) dotted += '.';
                    dotted += q.substr(i + 1, n);
                    i += 1 + n;
                }
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_queries.push_back({static_cast<uint16_t>((static_cast<uint8_t>(q[0]) << 8) | static_cast<uint8_t>(q[1])),
                                        from, dotted});
                }
                if (held.empty()) first = std::chrono::steady_clock::now();
                held.emplace_back(q, from);
            }
            const bool due = held.size() >= m_nHold || std::chrono::steady_clock::now() - first > std::chrono::seconds(3);
            if (held.empty() || !due) continue;
            for (auto& [query, port] : held) {
                const std::string bad("\x06\x06\x06\x06", 4);
                if (m_bForge) {
                    m_other.SendTo(AnswerA(query, bad), port);
                    std::string wrongId = AnswerA(query, bad);
                    wrongId[1] = static_cast<char>(wrongId[1] ^ 0x5A);
                    m_pSocket.SendTo(wrongId, port);
                    std::string wrongName = AnswerA(query, bad);
                    wrongName[13] = static_cast<char>(wrongName[13] ^ 0x01);
                    m_pSocket.SendTo(wrongName, port);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                m_pSocket.SendTo(AnswerA(query, std::string("\xC0\x00\x02\x0A", 4)), port);
            }
            held.clear();
        }
    }
};

// Runs dig against the gateway's DNS port and returns its output.
inline std::string Dig(unsigned port, const std::string& args, int seconds = 5) {
    const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=" +
                            std::to_string(seconds) + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace tvtest
