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
