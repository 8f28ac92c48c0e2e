#pragma once
// The users of a SOCKS port: names with yescrypt password hashes, as the system keeps its
// own. The store holds "name:hash" entries separated by commas; no password is ever kept.
//
// The dialog and the API edit the list as text, one user a line: "name" keeps a user as
// it is, "name:password" adds a user or sets a new password, and a user left out is
// removed. Only names are ever shown.
//
// Checking a password costs tens of milliseconds of processor time on purpose, so it runs
// on a worker thread of its own; the result is posted back to the strand that asked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace socksusers {

struct User {
    std::string name;
    std::string hash;
};
using List = std::vector<User>;

// A name: 1 to 255 bytes (the most a log-in can carry), no ':' or ',', no control bytes.
bool ValidName(const std::string& name);
// The yescrypt hash of a password with a fresh salt; empty when the library fails.
std::string HashPassword(const std::string& password);
// True when password matches hash. Compares in constant time.
bool VerifyPassword(const std::string& password, const std::string& hash);

// The store's text and back. Entries that are not "valid name:hash" are left out.
std::string Serialise(const List& users);
List ParseStored(const std::string& text);
// The names, one a line, for the dialog.
std::string Names(const List& users);

// The message for an edit text that cannot be applied, or nothing.
std::optional<std::string> CheckEdit(const std::string& text, const List& current);
// The list after an edit text that CheckEdit accepted; new passwords are hashed here.
List ApplyEdit(const std::string& text, const List& current);

// What a SOCKS port shares with its sessions: the users, read on session strands while the
// main thread edits them, and the count of failed log-ins.
class CUserTable {
public:
    void Set(List users);
    List Get() const;
    // The hash of name, or nothing for an unknown name.
    std::optional<std::string> HashOf(const std::string& name) const;
    void CountFailure() { m_nFailures.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Failures() const { return m_nFailures.load(std::memory_order_relaxed); }

private:
    mutable std::mutex m_lock;
    List m_users;
    std::atomic<uint64_t> m_nFailures{0};
};

// Checks a log-in on the worker thread and calls done(ok) on the calling strand. An
// unknown user is checked against a stand-in hash, so that the time taken does not tell
// which names exist. False when the worker is too busy to take it (done is not called).
bool VerifyAsync(const std::string& password, std::optional<std::string> hash, std::function<void(bool)> done);

}  // namespace socksusers
