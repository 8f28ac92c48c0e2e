#pragma once
// CHostsTable: the names and IPv4 addresses of a hosts file ("address name alias..." lines,
// '#' comments), for the DNS server to answer the local network's own names. The file is
// read again when its modification time, size or inode change. One thread uses it at a time.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

class CHostsTable {
public:
    // Reads path when it is another file or has changed since the last read; "" empties
    // the table. Returns true when the table was read again.
    bool Refresh(const std::string& path);

    // Addresses (network order) of a dotted name, compared without regard to case; null
    // when the name is not in the file. An entry may have no IPv4 address (an IPv6 line).
    const std::vector<uint32_t>* Addresses(const std::string& name) const;
    // The first name given for an address; "" when there is none.
    std::string NameOf(uint32_t address) const;
    size_t Size() const { return m_names.size(); }

    // Reads the text of a hosts file.
    void Parse(const std::string& text);

private:
    std::string m_strPath;
    struct timespec m_mtime {};
    off_t m_nSize = -1;
    ino_t m_nInode = 0;
    std::unordered_map<std::string, std::vector<uint32_t>> m_names;
    std::unordered_map<uint32_t, std::string> m_reverse;
};

// The IPv4 address of a reverse name "d.c.b.a.in-addr.arpa"; false for any other name.
bool ParseReverseName(const std::string& dotted, uint32_t& networkOrder);

#include <atomic>
#include <memory>

#include "platform/ThreadSafety.h"

// The hosts table of all the DNS server's strands: read once when the file changes, and
// handed to each strand as an unchanging copy that it looks names up in without a lock.
class CSharedHostsTable {
public:
    // As CHostsTable::Refresh. When another thread is reading the file just now, this
    // call does nothing (it never waits for a file to be read).
    void Refresh(const std::string& path) EXCLUDES(m_readLock, m_lock);
    // Changes each time the table is read again.
    uint64_t Generation() const { return m_nGeneration.load(std::memory_order_acquire); }
    std::shared_ptr<const CHostsTable> Table() const EXCLUDES(m_lock);

private:
    tv::Mutex m_readLock;
    CHostsTable m_reading GUARDED_BY(m_readLock);
    mutable tv::Mutex m_lock;
    std::shared_ptr<const CHostsTable> m_pTable GUARDED_BY(m_lock) = std::make_shared<CHostsTable>();
    std::atomic<uint64_t> m_nGeneration{0};
};
