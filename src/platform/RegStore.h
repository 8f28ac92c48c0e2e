#pragma once
// The configuration store: one text file in the registry export form, holding the tree
// below the application key HKEY_LOCAL_MACHINE\SOFTWARE\Yendle Software\Torvane V1.3.
//
// CRegTree is the parsed file in memory (pure, no I/O); CRegStore owns the file on disk and
// the read-modify-write cycle that both programs use to change it.
//
// Keys outside the application key are reported as an error with their line: the store
// holds one program's tree, and anything else in it is a mistake to point out rather than
// carry along. The application key's parents may appear as bare key lines (an export of
// the whole tree has them); they hold no values and are not written back.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Where both programs keep the store unless told otherwise (--store PATH).
inline constexpr const char* kDefaultStorePath = "/etc/torvane/torvane.reg";

// Raised when a store file cannot be parsed; names the file and the 1-based line.
class CStoreError : public std::runtime_error {
public:
    CStoreError(const std::string& path, int line, const std::string& what);
    int Line() const;

private:
    int m_nLine;
};

// Raised when the store file, its folder or its lock file is not safe to use: not a
// regular file, a symbolic link, writable by group or others, or owned by another user
// than the one running (the store names programs that the gateway runs as root). The
// message names the file and says what is wrong with it.
class CStoreAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised at load when a count in the store ("NumPorts" and the like) is beyond what the
// gateway will load: such a store is refused rather than followed into exhausted memory.
class CLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// value, the count name in section read from the store; raises CLoadError above bound.
uint32_t CheckedCount(uint32_t value, const std::string& section, const std::string& name, uint32_t bound);

// Value types as the registry numbers them; other numbers are kept as read.
constexpr uint32_t kRegText = 1;     // REG_SZ
constexpr uint32_t kRegBinary = 3;   // REG_BINARY
constexpr uint32_t kRegNumber = 4;   // REG_DWORD

// One value as stored: a type (REG_SZ 1, REG_BINARY 3, REG_DWORD 4, others kept as read)
// and its raw bytes (little-endian number for dword; text plus terminating zero for REG_SZ).
struct CRegValue {
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const CRegValue&) const = default;
};

struct CRegEntry {
    std::string name;   // "" is the key's default value, written "@"
    CRegValue value;
    bool operator==(const CRegEntry&) const = default;
};

struct CRegSection {
    std::string name;
    std::vector<CRegEntry> values;   // in first-seen order
    bool operator==(const CRegSection&) const = default;
};

// The parsed tree: sections in file order; a section name is the path below the
// application key, e.g. "Settings" or "Port0\\Mapping0" (one backslash). Section and value
// names compare without regard to ASCII case, as registry names do; original spelling is kept.
// Not synchronised: a tree belongs to one thread at a time.
class CRegTree {
public:
    const CRegValue* Find(const std::string& section, const std::string& name) const;
    // Replaces a value in place (keeping its first spelling and position) or appends it,
    // creating the section if needed. Throws std::invalid_argument for a name the file
    // cannot hold (see IsValidSectionName, IsValidValueName).
    void Set(const std::string& section, const std::string& name, CRegValue value);
    void EnsureSection(const std::string& section);       // creates an empty section if missing
    // Removes every value of a section, keeping the section in its place (created if
    // missing). Deeper sections such as "Port0\\Mapping0" are left as they are.
    void ClearSection(const std::string& section);
    bool HasSection(const std::string& section) const;
    const std::vector<CRegSection>& Sections() const { return m_sections; }
    std::string Serialize() const;                          // whole file text, "REGEDIT4" header
    static CRegTree Parse(const std::string& text, const std::string& pathForErrors); // throws CStoreError

    bool operator==(const CRegTree& other) const { return m_sections == other.m_sections; }

    // "" (the application key itself), or backslash-separated non-empty parts without
    // control characters.
    static bool IsValidSectionName(const std::string& section);
    // Any name without control characters; "" is the default value.
    static bool IsValidValueName(const std::string& name);

private:
    CRegSection& SectionFor(const std::string& section);

    std::vector<CRegSection> m_sections;
    // Lower-cased names to positions, so that large files parse in n log n.
    std::unordered_map<std::string, size_t> m_sectionIndex;
    std::map<std::pair<size_t, std::string>, size_t> m_valueIndex;
};

// Reading helpers with the store's semantics:
//  - number: any value of at most 4 bytes is taken as a little-endian number (zero padded);
//    longer values and missing values give nullopt (caller uses its default);
//  - text: the bytes up to the first zero byte, whatever the type; missing gives nullopt.
std::optional<uint32_t> RegValueAsNumber(const CRegValue& v);
std::optional<std::string> RegValueAsText(const CRegValue& v);
CRegValue RegNumber(uint32_t n);
CRegValue RegText(const std::string& s);

// The store file. Thread-safe: every operation may run on any thread.
class CRegStore {
public:
    explicit CRegStore(std::string path);
    const std::string& Path() const;
    // Whole tree as it is now on disk. A missing file is an empty tree. Throws CStoreError,
    // or CStoreAccessError for a file or folder that CheckAccess refuses.
    // Takes no lock: the file is only ever replaced whole, so a read sees one version.
    CRegTree Load() const;
    // Refuses (CStoreAccessError) a store that is not a regular file or is a symbolic link,
    // or that is writable by group or others or owned by another user than the effective
    // one; and a folder that is not a folder, is writable by group or others, or is owned
    // by another user than the effective one or root. A missing store (or folder) passes:
    // both programs create it. Opens nothing that could block (a FIFO is refused unread).
    void CheckAccess() const;
    // Read-modify-write: under an exclusive flock on a lock file beside the store
    // ("<path>.lock"), load the current file, run edit on the tree, and if the edit returns
    // true, write the result atomically (temp file in the same folder, mode 0600, fsync,
    // rename over the store, fsync the folder). A file that cannot be parsed is never
    // overwritten: Update throws CStoreError and leaves it. A store that CheckAccess
    // refuses throws CStoreAccessError before anything is created or changed. Other I/O
    // failures throw std::system_error. Creates the folder of the path if missing (mode
    // 0700). The lock file is opened without following a symbolic link, mode 0600; the
    // temporary file is removed on every failure, and temporary files that a killed
    // writer left behind are removed under the lock before the write.
    // With lockTimeoutMs >= 0, a lock not obtained within that time throws
    // std::system_error with ETIMEDOUT; by default the call waits for the lock.
    void Update(const std::function<bool(CRegTree&)>& edit, int lockTimeoutMs = -1);

private:
    std::string m_strPath;
};
