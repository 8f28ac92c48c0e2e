/*
 * Keeps a hosts file as two maps: lowercased name to IPv4 addresses, and IPv4 address to the first
 * name listed for it. Both are rebuilt when Refresh sees another path or a changed stat.
 * CSharedHostsTable rereads under a try-lock and publishes each result as a new immutable copy
 * behind a shared pointer, bumping a generation counter that readers can poll before fetching
 * again. ParseReverseName turns an in-addr.arpa name into the address NameOf takes.
 */
#include "dns/HostsTable.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {
std::string Lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // One trailing dot is dropped, so "host." and "host" share an entry.
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}
}  // namespace

bool CHostsTable::Refresh(const std::string& path) {
    struct stat st {};
    const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
    if (path == m_strPath && exists && st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec &&
        st.st_size == m_nSize && st.st_ino == m_nInode)
        return false;
    // m_nSize -1 marks that no file was read, so a path still missing is not reported as a change.
    if (path == m_strPath && !exists && m_nSize < 0) return false;
    m_strPath = path;
    m_names.clear();
    m_reverse.clear();
    m_nSize = -1;
    if (!exists) return true;
    // These stat values, taken before reading, are what later calls compare.
    m_mtime = st.st_mtim;
    m_nSize = st.st_size;
    m_nInode = st.st_ino;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Parse(text.str());
    return true;
}

void CHostsTable::Parse(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string address, name;
        if (!(words >> address)) continue;
        in_addr a4{};
        in6_addr a6{};
        const bool v4 = inet_pton(AF_INET, address.c_str(), &a4) == 1;
        if (!v4 && inet_pton(AF_INET6, address.c_str(), &a6) != 1) continue;
        bool first = true;
        while (words >> name) {
            // Every name gets an entry, so a name found only on IPv6 lines yields an empty list,
            // not null.
            auto& list = m_names[Lowered(name)];
            if (!v4) continue;
            list.push_back(a4.s_addr);
            // Only a line's first name becomes the reverse name, from the earliest line for that
            // address, spelled as written.
            if (first && !m_reverse.count(a4.s_addr)) m_reverse[a4.s_addr] = name;
            first = false;
        }
    }
}

const std::vector<uint32_t>* CHostsTable::Addresses(const std::string& name) const {
    auto it = m_names.find(Lowered(name));
    return it == m_names.end() ? nullptr : &it->second;
}

std::string CHostsTable::NameOf(uint32_t address) const {
    auto it = m_reverse.find(address);
    return it == m_reverse.end() ? std::string() : it->second;
}

bool ParseReverseName(const std::string& dotted, uint32_t& networkOrder) {
    static const char kSuffix[] = ".in-addr.arpa";
    const size_t n = sizeof kSuffix - 1;
    std::string name = dotted;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.size() <= n || strcasecmp(name.c_str() + name.size() - n, kSuffix) != 0) return false;
    std::istringstream parts(name.substr(0, name.size() - n));
    std::string part;
    uint32_t octets[4];
    int count = 0;
    while (std::getline(parts, part, '.')) {
        // Parts of at most three digits keep stoul in range.
        if (count == 4 || part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned v = static_cast<unsigned>(std::stoul(part));
        if (v > 255) return false;
        octets[count++] = v;
    }
    if (count != 4) return false;
    // The labels name the address backwards.
    networkOrder = htonl((octets[3] << 24) | (octets[2] << 16) | (octets[1] << 8) | octets[0]);
    return true;
}

void CSharedHostsTable::Refresh(const std::string& path) {
    // Whoever holds m_readLock owns m_reading; a second caller returns at once.
    if (!m_readLock.try_lock()) return;
    if (m_reading.Refresh(path)) {
        // Published before the next reader may start, so that tables never go back in time.
        auto table = std::make_shared<const CHostsTable>(m_reading);
        tv::LockGuard<tv::Mutex> g(m_lock);
        m_pTable = std::move(table);
        m_nGeneration.fetch_add(1, std::memory_order_release);
    }
    m_readLock.unlock();
}

std::shared_ptr<const CHostsTable> CSharedHostsTable::Table() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    // The returned pointer keeps its table alive while newer ones are published.
    return m_pTable;
}
