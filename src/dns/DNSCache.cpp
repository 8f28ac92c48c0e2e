/*
 * Keeps whole upstream answers in a most-recently-used list, with a hash map from key to list
 * node, and wraps it in one lock for many threads. Key lowers the name's letters and appends a
 * flags byte. Store adds an answer at the front when CacheTtl yields a TTL, replacing any entry
 * under that key and trimming from the back. Find drops expired entries and moves a hit to the
 * front.
 */
#include "dns/DNSCache.h"

#include "dns/DNSWire.h"

std::string CDNSCache::Key(const uint8_t* question, size_t length, bool dnssecOk, bool checkingDisabled) {
    std::string key(reinterpret_cast<const char*>(question), length);
    // The name's letters in one case; length bytes and type and class are below 'A' or
    // taken after the name, which is lowered up to its zero only.
    for (size_t i = 0; i < key.size() && key[i] != 0;) {
        // A label's length byte: for "\3www" bytes 1 to 3 are lowered, then i jumps to 4.
        const size_t label = static_cast<uint8_t>(key[i]);
        for (size_t j = i + 1; j <= i + label && j < key.size(); ++j)
            if (key[j] >= 'A' && key[j] <= 'Z') key[j] = static_cast<char>(key[j] + 32);
        i += 1 + label;
    }
    // DO sets bit 0 and CD bit 1, so the same question with DO set gets a different last byte.
    key += static_cast<char>((dnssecOk ? 1 : 0) | (checkingDisabled ? 2 : 0));
    return key;
}

void CDNSCache::SetCapacity(size_t capacity) {
    m_nCapacity = capacity;
    // The back holds the least recently used entry, so it goes first; capacity 0 empties both
    // containers.
    while (m_index.size() > m_nCapacity) {
        m_index.erase(m_entries.back().key);
        m_entries.pop_back();
    }
}

void CDNSCache::Clear() {
    m_entries.clear();
    m_index.clear();
}

void CDNSCache::Store(const std::string& key, const uint8_t* answer, size_t length, uint32_t now) {
    if (m_nCapacity == 0) return;
    uint32_t ttl = 0;
    // A false from CacheTtl leaves any older entry under key in place.
    if (!dnswire::CacheTtl(answer, length, ttl)) return;
    auto it = m_index.find(key);
    if (it != m_index.end()) {
        m_entries.erase(it->second);
        m_index.erase(it);
    }
    m_entries.push_front(Entry{key, std::string(reinterpret_cast<const char*>(answer), length), now, ttl});
    m_index.emplace(key, m_entries.begin());
    SetCapacity(m_nCapacity);
}

const std::string* CDNSCache::Find(const std::string& key, uint32_t now, uint32_t& elapsed) {
    auto it = m_index.find(key);
    if (it == m_index.end()) return nullptr;
    Entry& e = *it->second;
    const uint32_t ms = now - e.stored;
    // Ticks wrap, so a difference that reads as negative is dropped. Example: stored 1000, now
    // 61000, ttl 60 gives 60 >= 60, so the entry has expired.
    if (static_cast<int32_t>(ms) < 0 || ms / 1000 >= e.ttl) {
        m_entries.erase(it->second);
        m_index.erase(it);
        return nullptr;
    }
    elapsed = ms / 1000;
    // splice keeps the node, so the iterator in m_index stays valid.
    m_entries.splice(m_entries.begin(), m_entries, it->second);
    return &e.answer;
}

void CDNSSharedCache::SetCapacity(size_t capacity) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_cache.SetCapacity(capacity);
    m_nCapacity.store(capacity, std::memory_order_relaxed);
    m_nSize.store(m_cache.Size(), std::memory_order_relaxed);
}

void CDNSSharedCache::Clear() {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_cache.Clear();
    m_nSize.store(0, std::memory_order_relaxed);
}

void CDNSSharedCache::Store(const std::string& key, const uint8_t* answer, size_t length, uint32_t now) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_cache.Store(key, answer, length, now);
    m_nSize.store(m_cache.Size(), std::memory_order_relaxed);
}

bool CDNSSharedCache::Find(const std::string& key, uint32_t now, std::string& out, uint32_t& elapsed) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    const std::string* kept = m_cache.Find(key, now, elapsed);
    // An entry whose time was up has gone.
    if (!kept && m_nSize.load(std::memory_order_relaxed) != m_cache.Size())
        m_nSize.store(m_cache.Size(), std::memory_order_relaxed);
    if (!kept) return false;
    // Copied while locked, since another thread's Store may free the node once the lock is
    // released.
    out.assign(*kept);
    return true;
}
