/*
 * Keeps the SOCKS port's users with their password hashes and checks log-ins on one worker thread.
 * Stored text is "name:hash" entries joined by commas; edit text has one line per user,
 * "name:password" to set a password or a bare "name" to keep the current hash. CUserTable::Edit
 * replaces the list at once, marks each new password pending under a fresh token and queues its
 * hashing on the CVerifier worker; Hashed then fills in the hash only while that token still
 * stands. VerifyAsync queues a check on the same worker and posts the answer back to the caller's
 * thread.
 */
#include "services/SOCKSUsers.h"

#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/Thread.h"

namespace socksusers {

namespace {

constexpr size_t kMaxName = 255;
// Log-ins waiting for the worker; more are refused rather than queued without end.
constexpr size_t kMaxWaiting = 64;
constexpr const char* kYescryptPrefix = "$y$";

// ':' and ',' separate stored entries, so a hash holding them, a space or a control byte could not
// be read back; a real hash starts with '$' and is at least four bytes long.
bool ValidHash(const std::string& hash) {
    if (hash.size() < 4 || hash[0] != '$') return false;
    for (char c : hash)
        if (c == ':' || c == ',' || static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

// A line of an edit text: the name, and the password when one is given.
struct EditLine {
    std::string name;
    std::optional<std::string> password;
};

// The loop runs once more with at equal to the size, so a last line without a newline is still
// read. The split is at the first colon, so a password may hold ':'. Example: "alice:p:w\r\nbob\n"
// gives alice with "p:w" and bob with no password; the final empty line is skipped.
std::vector<EditLine> SplitEdit(const std::string& text) {
    std::vector<EditLine> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        if (line.empty()) continue;
        EditLine e;
        const size_t colon = line.find(':');
        e.name = line.substr(0, colon);
        if (colon != std::string::npos) e.password = line.substr(colon + 1);
        out.push_back(std::move(e));
    }
    return out;
}

// Linear search; returns the first user of that name, or null.
const User* Find(const List& users, const std::string& name) {
    for (const User& u : users)
        if (u.name == name) return &u;
    return nullptr;
}

// The one worker thread that checks passwords, started on first use.
class CVerifier {
public:
    static CVerifier& Instance() {
        static CVerifier* v = new CVerifier;  // lives as long as the process
        return *v;
    }

    // A bounded job (a log-in) is refused when too many wait; an edit's hash never is.
    bool Submit(std::function<void()> job, bool bounded = true) {
        tv::LockGuard<tv::Mutex> g(m_lock);
        // When the queue is full a log-in is refused at once rather than left to wait; edits pass
        // false so that no password set by an edit is lost.
        if (bounded && m_jobs.size() >= kMaxWaiting) return false;
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
        return true;
    }

private:
    tv::Mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs GUARDED_BY(m_lock);

    // The thread captures this; the instance is never deleted, so the pointer stays good for the
    // life of the process.
    CVerifier() { std::thread([this] { Run(); }).detach(); }

    [[noreturn]] void Run() {
        for (;;) {
            std::function<void()> job;
            {
                tv::WaitLock g(m_lock);
                // The predicate covers spurious wakeups; the job itself runs after the lock is
                // released, so a slow hash does not block Submit.
                m_wake.wait(g.get(), [&]() NO_THREAD_SAFETY_ANALYSIS { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }
};

// Made once, so that an unknown name costs what a known one does.
const std::string& StandInHash() {
    static const std::string hash = HashPassword("stand-in for names that do not exist");
    return hash;
}

}  // namespace

// Bytes above 0x7F pass, so UTF-8 names are allowed; the length is counted in bytes.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (char c : name)
        if (c == ':' || c == ',' || static_cast<unsigned char>(c) < ' ' || c == 0x7F) return false;
    return true;
}

std::string HashPassword(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 0 takes the library's default; the salt comes from the system's random source.
    if (!crypt_gensalt_rn(kYescryptPrefix, 0, nullptr, 0, setting, sizeof setting)) return {};
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), setting, data.get());
    // Anything not starting with '$' is treated as a failure and returns empty; Hashed then drops
    // the user.
    if (!hash || hash[0] != '$') return {};
    return hash;
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
    // c_str would cut a password at an embedded zero, so such a password is refused rather than
    // checked against a shorter one.
    if (!ValidHash(hash) || password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    const char* got = crypt_r(password.c_str(), hash.c_str(), data.get());
    // A result starting with '*' marks a setting the library rejected.
    if (!got || got[0] == '*') return false;
    const std::string computed = got;
    if (computed.size() != hash.size()) return false;
    // Every byte is compared, with differences gathered by OR, so the time taken does not show
    // where the first mismatch lies.
    unsigned char diff = 0;
    for (size_t i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    return diff == 0;
}

std::string Serialise(const List& users) {
    std::string out;
    for (const User& u : users) {
        if (!out.empty()) out += ',';
        out += u.name + ":" + u.hash;
    }
    return out;
}

// Entries with no colon, a bad name or hash, or a repeated name are skipped. Example:
// "a:$y$x,a:$y$z,b" yields only a with "$y$x".
List ParseStored(const std::string& text) {
    List out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        User u{entry.substr(0, colon), entry.substr(colon + 1)};
        if (ValidName(u.name) && ValidHash(u.hash) && !Find(out, u.name)) out.push_back(std::move(u));
    }
    return out;
}

std::string Names(const List& users) {
    std::string out;
    for (const User& u : users) {
        if (!out.empty()) out += '\n';
        out += u.name;
    }
    return out;
}

// Returns the first problem found as a message for the user, or nullopt when every line is
// acceptable. A name without a password must already exist in current.
std::optional<std::string> CheckEdit(const std::string& text, const List& current) {
    std::vector<std::string> seen;
    for (const EditLine& e : SplitEdit(text)) {
        if (!ValidName(e.name))
            return std::string("Please enter user names of 1 to 255 characters without ':' or ','.");
        if (std::find(seen.begin(), seen.end(), e.name) != seen.end())
            return "The user " + e.name + " is listed twice.";
        seen.push_back(e.name);
        if (e.password && e.password->empty()) return "Please enter a password for " + e.name + ".";
        if (e.password && e.password->size() > kMaxName)
            return "The password for " + e.name + " is longer than 255 characters.";
        if (!e.password && !Find(current, e.name)) return "Please enter a password for the new user " + e.name + ".";
    }
    return std::nullopt;
}

void CUserTable::Set(List users) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_users = std::move(users);
}

// Users left out of the text are removed. A bare name copies the current entry as it stands, still
// pending if it is being hashed, and an unknown bare name is dropped. Hashing is queued after the
// lock is released, and the weak pointer lets a job finish harmlessly if the table is gone.
void CUserTable::Edit(const std::string& text) {
    std::vector<std::pair<std::string, uint64_t>> hashing;
    std::vector<std::string> passwords;
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        List next;
        for (const EditLine& e : SplitEdit(text)) {
            if (e.password) {
                next.push_back({e.name, "", ++m_nNextToken});
                hashing.emplace_back(e.name, m_nNextToken);
                passwords.push_back(*e.password);
            } else if (const User* u = Find(m_users, e.name)) {
                next.push_back(*u);
            }
        }
        m_users = std::move(next);
    }
    const std::weak_ptr<CUserTable> self = weak_from_this();
    for (size_t i = 0; i < hashing.size(); ++i) {
        CVerifier::Instance().Submit(
            [self, name = hashing[i].first, token = hashing[i].second, password = passwords[i]] {
                const std::string hash = HashPassword(password);
                const auto table = self.lock();
                if (!table) return;
                table->Hashed(name, token, hash);
            },
            false);
    }
}

void CUserTable::Hashed(const std::string& name, uint64_t token, const std::string& hash) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    for (User& u : m_users) {
        // Example: one edit gives alice token 5 and a later edit token 6; the hash for 5 then
        // matches nothing and is thrown away.
        if (u.name != name || u.pending != token) continue;
        u.hash = hash;
        u.pending = 0;
    }
    // A hash the library could not make leaves the user out rather than open.
    std::erase_if(m_users, [](const User& u) { return u.pending == 0 && u.hash.empty(); });
    // Wakes any Get waiting for pending users.
    m_hashed.notify_all();
}

List CUserTable::Snapshot() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_users;
}

// Waits at most kHashWaitMs for pending hashes, then returns only the finished users; any still
// pending are left out. Snapshot returns them all.
List CUserTable::Get() const {
    tv::WaitLock g(m_lock);
    m_hashed.wait_for(g.get(), std::chrono::milliseconds(kHashWaitMs), [&]() NO_THREAD_SAFETY_ANALYSIS {
        return std::none_of(m_users.begin(), m_users.end(), [](const User& u) { return u.pending != 0; });
    });
    List out;
    for (const User& u : m_users)
        if (u.pending == 0) out.push_back(u);
    return out;
}

std::string CUserTable::Names() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return socksusers::Names(m_users);
}

std::optional<std::string> CUserTable::HashOf(const std::string& name) const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    // Pending users count as unknown, so no log-in succeeds before their hash exists.
    if (const User* u = Find(m_users, name); u && u->pending == 0) return u->hash;
    return std::nullopt;
}

bool VerifyAsync(const std::string& password, std::optional<std::string> hash, std::function<void(bool)> done) {
    const ThreadId strand = CurrentThreadId();
    return CVerifier::Instance().Submit([password, hash = std::move(hash), done = std::move(done), strand] {
        const bool ok = hash ? VerifyPassword(password, *hash) : (VerifyPassword(password, StandInHash()), false);
        // done runs on the thread that called VerifyAsync. When Submit refuses the job,
        // VerifyAsync returns false and done is never called.
        PostTask(strand, [done, ok] { done(ok); });
    });
}

}  // namespace socksusers
