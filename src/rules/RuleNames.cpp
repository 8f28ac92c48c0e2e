#include "rules/RuleNames.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "platform/AsyncSocket.h"
#include "platform/Resolver.h"
#include "platform/Thread.h"
#include "platform/ThreadSafety.h"

namespace {
// Messages of the table's strand: look up what is due now.
constexpr unsigned WM_RULE_NAMES_REFRESH = WM_USER + 41;
constexpr unsigned kRefreshTickMs = 1000;

bool Due(uint32_t due, uint32_t now) { return static_cast<int32_t>(now - due) >= 0; }
}  // namespace

using Waiters = std::vector<std::pair<ThreadId, std::function<void()>>>;

struct CRuleNames::State {
    struct Entry {
        std::vector<uint32_t> addresses;
        // Has had its first answer (or the wait for it was given up).
        bool answered = false;
        bool inFlight = false;
        uint32_t due = 0;      // looked up again from this tick on
        uint32_t started = 0;  // tick the lookup in flight began
        LookupHandle lookup;
    };

    mutable tv::Mutex lock;
    std::map<std::string, Entry> entries GUARDED_BY(lock);
    Waiters waiters GUARDED_BY(lock);
    ThreadId strand GUARDED_BY(lock) = 0;
    bool stopped GUARDED_BY(lock) = false;
    // Nothing is pending: a check needs neither the lock nor a callback. Set with every
    // change of the entries, under the lock.
    std::atomic<bool> settled{true};

    bool PendingLocked() const REQUIRES(lock) {
        return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.second.answered; });
    }
    // The waiters to let go once nothing is pending; empty while something is.
    Waiters ReadyWaitersLocked() REQUIRES(lock) {
        Waiters out;
        const bool pending = PendingLocked();
        settled.store(!pending, std::memory_order_release);
        if (!pending) out.swap(waiters);
        return out;
    }
    static void Release(Waiters waiters) {
        for (auto& [strand, ready] : waiters) PostTask(strand, std::move(ready));
    }

    // On the strand: starts the lookups that are due and gives up waits that took too long.
    void Refresh(const std::shared_ptr<State>& self);
    void Answered(const std::string& name, int err, const std::vector<uint32_t>& addresses);
};

namespace {

class CRuleNamesStrand : public CWinThread {
public:
    explicit CRuleNamesStrand(std::shared_ptr<CRuleNames::State> state) : m_pState(std::move(state)) {}

    bool InitInstance() override {
        m_nTimer = SetTimer(kRefreshTickMs);
        m_pState->Refresh(m_pState);
        return true;
    }
    int ExitInstance() override {
        if (m_nTimer) KillTimer(m_nTimer);
        tv::LockGuard<tv::Mutex> g(m_pState->lock);
        for (auto& [name, entry] : m_pState->entries) entry.lookup.reset();
        return 0;
    }
    void OnThreadMessage(const ThreadMessage& msg) override {
        if (msg.msg == WM_TIMER || msg.msg == WM_RULE_NAMES_REFRESH) m_pState->Refresh(m_pState);
    }

private:
    std::shared_ptr<CRuleNames::State> m_pState;
    int m_nTimer = 0;
};

}  // namespace

void CRuleNames::State::Refresh(const std::shared_ptr<State>& self) {
    Waiters ready;
    {
        tv::LockGuard<tv::Mutex> g(lock);
        if (stopped) return;
        const uint32_t now = GetTickCount32();
        for (auto& [name, entry] : entries) {
            if (entry.inFlight) {
                // A resolver that does not answer holds no check up for long: the name
                // leads nowhere until it does answer.
                if (!entry.answered && !Due(entry.started + kWaitLimitMs, now)) continue;
                entry.answered = true;
                continue;
            }
            if (!Due(entry.due, now)) continue;
            entry.inFlight = true;
            entry.started = now;
            std::weak_ptr<State> weak = self;
            const std::string key = name;
            entry.lookup = LookupHostAddressesAsync(
                key, [weak, key](int err, const std::vector<uint32_t>& addresses) {
                    if (auto state = weak.lock()) state->Answered(key, err, addresses);
                });
        }
        ready = ReadyWaitersLocked();
    }
    Release(std::move(ready));
}

void CRuleNames::State::Answered(const std::string& name, int err, const std::vector<uint32_t>& addresses) {
    Waiters ready;
    {
        tv::LockGuard<tv::Mutex> g(lock);
        auto it = entries.find(name);
        if (it == entries.end()) return;
        Entry& entry = it->second;
        const uint32_t now = GetTickCount32();
        if (err == 0) {
            entry.addresses = addresses;
            entry.due = now + kLifetimeMs;
        } else {
            // A name that does not resolve leads nowhere; a resolver that asks to be tried
            // again leaves the last answer in place.
            if (err != WSATRY_AGAIN || !entry.answered) entry.addresses.clear();
            entry.due = now + kRetryMs;
        }
        entry.answered = true;
        entry.inFlight = false;
        entry.lookup.reset();
        ready = ReadyWaitersLocked();
    }
    Release(std::move(ready));
}

CRuleNames::CRuleNames() : m_pState(std::make_shared<State>()) {}

CRuleNames::~CRuleNames() { Stop(); }

void CRuleNames::SetNames(const std::set<std::string>& names) {
    Waiters ready;
    ThreadId strand = 0;
    {
        tv::LockGuard<tv::Mutex> g(m_pState->lock);
        if (m_pState->stopped) return;
        auto& entries = m_pState->entries;
        for (auto it = entries.begin(); it != entries.end();) {
            if (names.count(it->first) == 0) it = entries.erase(it);
            else ++it;
        }
        bool added = false;
        for (const std::string& name : names) added |= entries.try_emplace(name).second;
        if (!entries.empty() && m_pState->strand == 0) {
            auto* t = new CRuleNamesStrand(m_pState);
            m_pState->strand = t->GetThreadId();
            if (!t->CreateThread()) {
                delete t;
                m_pState->strand = 0;
                // Without a strand nothing is looked up: the names lead nowhere, and no
                // check waits for them.
                for (auto& [name, entry] : entries) entry.answered = true;
            }
        } else if (added) {
            strand = m_pState->strand;
        }
        ready = m_pState->ReadyWaitersLocked();
    }
    if (strand) PostThreadMessage(strand, WM_RULE_NAMES_REFRESH, 0, 0);
    State::Release(std::move(ready));
}

bool CRuleNames::LeadsTo(const std::string& name, uint32_t address) const {
    tv::LockGuard<tv::Mutex> g(m_pState->lock);
    auto it = m_pState->entries.find(name);
    if (it == m_pState->entries.end()) return false;
    const auto& a = it->second.addresses;
    return std::find(a.begin(), a.end(), address) != a.end();
}

bool CRuleNames::Settled() const { return m_pState->settled.load(std::memory_order_acquire); }

bool CRuleNames::Await(std::function<void()> ready) {
    if (Settled()) return true;
    const ThreadId caller = CurrentThreadId();
    tv::LockGuard<tv::Mutex> g(m_pState->lock);
    // Off any strand there is nowhere to send the answer: the check goes on with what is known.
    if (m_pState->stopped || caller == 0 || !m_pState->PendingLocked()) return true;
    m_pState->waiters.emplace_back(caller, std::move(ready));
    return false;
}

void CRuleNames::Stop() {
    Waiters ready;
    ThreadId strand = 0;
    {
        tv::LockGuard<tv::Mutex> g(m_pState->lock);
        if (m_pState->stopped) return;
        m_pState->stopped = true;
        m_pState->settled.store(true, std::memory_order_release);
        for (auto& [name, entry] : m_pState->entries) {
            entry.lookup.reset();
            entry.answered = true;
        }
        ready.swap(m_pState->waiters);
        strand = std::exchange(m_pState->strand, 0);
    }
    if (strand) PostThreadMessage(strand, WM_QUIT, 0, 0);
    State::Release(std::move(ready));
}
