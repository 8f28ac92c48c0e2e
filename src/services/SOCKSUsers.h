#pragma once
// The users of a SOCKS port: names with yescrypt password hashes, as the system keeps its
// own. The store holds "name:hash" entries separated by commas; no password is ever kept.
//
// The dialog and the API edit the list as text, one user a line: "name" keeps a user as
// it is, "name:password" adds a user or sets a new password, and a user left out is
// removed. Only names are ever shown.
//
// Hashing or checking a password costs tens of milliseconds of processor time on purpose, so
// both run on a worker thread of its own: a check's result is posted back to the strand
// that asked, and a new password is hashed there while the strand that edited goes on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ThreadSafety.h"

namespace socksusers {

struct User {
    std::string name;
    std::string hash;
    // Not 0 while the user's new password is being hashed; the user cannot log in until then.
    uint64_t pending = 0;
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

// What a SOCKS port shares with its sessions: the users, read on session strands while the
// main thread edits them, and the count of failed log-ins. Made with std::make_shared (the
// worker's hashing reaches it only while it exists).
class CUserTable : public std::enable_shared_from_this<CUserTable> {
public:
    void Set(List users);
    // Applies an edit text that CheckEdit accepted: users left out go at once, kept users
    // keep their hashes, and new passwords are hashed on the worker thread.
    void Edit(const std::string& text);
    // The users with their hashes, once the hashes under way are done (for saving; it waits
    // at most kHashWaitMs).
    List Get() const;
    std::string Names() const;
    // The users as they are now, those whose hash is under way included (without it).
    List Snapshot() const;
    static constexpr int kHashWaitMs = 10000;
    // The hash of name, or nothing for an unknown name.
    std::optional<std::string> HashOf(const std::string& name) const;
    void CountFailure() { m_nFailures.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Failures() const { return m_nFailures.load(std::memory_order_relaxed); }

private:
    void Hashed(const std::string& name, uint64_t token, const std::string& hash);

    mutable tv::Mutex m_lock;
    mutable std::condition_variable m_hashed;
    List m_users GUARDED_BY(m_lock);
    uint64_t m_nNextToken GUARDED_BY(m_lock) = 0;
    std::atomic<uint64_t> m_nFailures{0};
};

// Checks a log-in on the worker thread and calls done(ok) on the calling strand. An
// unknown user is checked against a stand-in hash, so that the time taken does not tell
// which names exist. False when the worker is too busy to take it (done is not called).
bool VerifyAsync(const std::string& password, std::optional<std::string> hash, std::function<void(bool)> done);

}  // namespace socksusers
