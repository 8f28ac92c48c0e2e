#pragma once
// The gateway's event log: one line per event on standard error (the journal under systemd),
// written as `key=value` pairs, values quoted when they hold blanks or quotes.
//
// Any thread may write, strands included: a line is formatted by the caller, put on a
// bounded queue under a short lock, and written by one writer thread of its own. Nothing
// here waits for standard error. Under a flood, connection lines (sessions, refusals) pass a
// token bucket; what the bucket or the full queue turns away is counted and reported as one
// "N lines not logged" line. Lines about the gateway itself (start, stop, ports, dial, DNS)
// are not rate limited, only bounded by the queue.
//
// Values are the caller's to keep secret-free; Url and Host below strip what a client may
// have put in them (user names, passwords, query strings).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvlog {

enum class Kind {
    Event,     // start, stop, a port, the dialler, the DNS server: never rate limited
    Session,   // a session's end: off when "LogSessions" is 0, rate limited
    Refusal,   // a connection refused: rate limited
};

// One line in the making: Line("session").Add("client", address).Text()
class Line {
public:
    explicit Line(const char* event);
    Line& Add(const char* key, const std::string& value);
    Line& Add(const char* key, const char* value) { return Add(key, std::string(value ? value : "")); }
    Line& Add(const char* key, uint64_t value);
    Line& Add(const char* key, int64_t value);
    Line& Add(const char* key, unsigned value) { return Add(key, static_cast<uint64_t>(value)); }
    Line& Add(const char* key, int value) { return Add(key, static_cast<int64_t>(value)); }
    // Seconds with three decimals.
    Line& AddSeconds(const char* key, uint64_t milliseconds);
    const std::string& Text() const { return m_strText; }

private:
    std::string m_strText;
};

// A value as it goes on a line: bare when it holds only visible characters other than `"`
// and `\`, else quoted with `\"`, `\\` and `\xNN` for control bytes. Empty is `""`.
std::string Quote(const std::string& value);
// A URL without user-info, query or fragment: "http://u:p@h/a?b" -> "http://h/a".
std::string Url(const std::string& url);
// A host as a client gave it, without a user-info part: "user:pw@ftp.example" -> "ftp.example".
std::string Host(const std::string& host);
// The system's words for a socket error number of the gateway's table (10048 ->
// "Address already in use").
std::string SystemReason(int wsaCode);

// Queues a line; false when it was not logged (off, rate limited or queue full).
bool Write(Kind kind, const Line& line);
bool Write(Kind kind, const std::string& text);
// For a line that costs something to build: takes its place under the rate limit first,
// without a lock; false (and counted as not logged) when it would not be logged. A line
// that got its place goes with WriteReserved.
bool Reserve(Kind kind);
bool WriteReserved(const Line& line);

// "LogSessions": session lines on (default) or off.
void SetSessionLines(bool on);
bool SessionLines();

// Waits up to ms for the queue to be written out; true when it was.
bool Flush(int ms);

// The last lines written (at most kRecent), oldest first.
std::vector<std::string> Recent();
constexpr size_t kRecent = 100;

// Called on the writer thread with every line written; null to stop. Must not block long.
void SetListener(std::function<void(const std::string&)> listener);

// Lines turned away so far (rate limit or full queue), for the figures.
uint64_t DroppedTotal();

// Limits, fixed: a connection line a 1/25 s on average, bursts of 100; 1024 lines queued.
constexpr double kRatePerSecond = 25.0;
constexpr double kBurst = 100.0;
constexpr size_t kQueueLimit = 1024;

// Tests: where lines go instead of standard error (-1 = standard error), and a fresh bucket.
void SetOutputForTest(int fd);
void ResetLimiterForTest();

}  // namespace tvlog
