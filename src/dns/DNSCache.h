#pragma once
// CDNSCache: whole upstream answers kept for their TTL (CacheTtl), least recently used
// first to go when full. Keyed by the question (name without regard to case, type, class)
// and the client's DO and CD bits, which change what an answer holds. Only answers that
// matched their query are ever offered to it. One strand uses it; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

class CDNSCache {
public:
    explicit CDNSCache(size_t capacity = 0) : m_nCapacity(capacity) {}

    // The key of a question section (name, type, class) and the query's flags.
    static std::string Key(const uint8_t* question, size_t length, bool dnssecOk, bool checkingDisabled);

    // 0 turns the cache off and empties it.
    void SetCapacity(size_t capacity);
    size_t Capacity() const { return m_nCapacity; }
    size_t Size() const { return m_index.size(); }
    void Clear();

    // Keeps answer when CacheTtl allows; now is a tick count in milliseconds.
    void Store(const std::string& key, const uint8_t* answer, size_t length, uint32_t now);
    // The answer kept under key and the whole seconds since it was stored; null when there
    // is none or its time is up.
    const std::string* Find(const std::string& key, uint32_t now, uint32_t& elapsed);

private:
    struct Entry {
        std::string key;
        std::string answer;
        uint32_t stored = 0;
        uint32_t ttl = 0;   // seconds
    };
    size_t m_nCapacity;
    std::list<Entry> m_entries;   // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

#include <atomic>

#include "platform/ThreadSafety.h"

// The one cache of all the DNS server's strands: a CDNSCache under one lock, held only to
// copy an answer in or out (the TTLs are counted down outside it). Safe from any thread.
class CDNSSharedCache {
public:
    void SetCapacity(size_t capacity) EXCLUDES(m_lock);
    // Read without the lock: a cache turned off costs a query nothing.
    size_t Capacity() const { return m_nCapacity.load(std::memory_order_relaxed); }
    size_t Size() const { return m_nSize.load(std::memory_order_relaxed); }
    void Clear() EXCLUDES(m_lock);
    void Store(const std::string& key, const uint8_t* answer, size_t length, uint32_t now) EXCLUDES(m_lock);
    // Copies the answer kept under key into out (whose storage is reused) with the whole
    // seconds since it was stored; false when there is none or its time is up.
    bool Find(const std::string& key, uint32_t now, std::string& out, uint32_t& elapsed) EXCLUDES(m_lock);

private:
    mutable tv::Mutex m_lock;
    CDNSCache m_cache GUARDED_BY(m_lock);
    std::atomic<size_t> m_nCapacity{0};
    std::atomic<size_t> m_nSize{0};
};
