#include "platform/RegStore.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kAppKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr size_t kHexLineWidth = 76;   // regedit wraps hex data to stay within 80 columns

// ---------------------------------------------------------------------------------------
// Text helpers

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(std::string_view s)
{
    for (char c : s)
        if (IsControl(static_cast<unsigned char>(c)))
            return true;
    return false;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string_view Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------
// Parsing: small pure functions over one logical line. A malformed line throws LineError,
// which Parse turns into a CStoreError with the file's name and the line's number.

struct LineError {
    const char* what;
};

struct Line {
    int number;         // 1-based number of the physical line where it starts
    std::string text;   // trimmed, continuations joined
};

bool IsValueLine(std::string_view s) { return !s.empty() && (s[0] == '"' || s[0] == '@'); }

// Splits text into trimmed logical lines, skipping blank ones. A value line
// ending in a backslash continues on the next line, as regedit wraps long hex data.
std::vector<Line> SplitLines(std::string_view text)
{
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom)
        text.remove_prefix(kUtf8Bom.size());
    std::vector<std::string_view> physical;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        physical.push_back(Trim(line));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    std::vector<Line> lines;
    for (size_t i = 0; i < physical.size(); ++i) {
        if (physical[i].empty())
            continue;
        Line line{static_cast<int>(i + 1), std::string(physical[i])};
        if (IsValueLine(line.text)) {
            while (!line.text.empty() && line.text.back() == '\\' && i + 1 < physical.size()) {
                line.text.pop_back();
                line.text += physical[++i];
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Reads a quoted string starting at s[pos] == '"'; `\\` and `\"` are the only escapes.
// Leaves pos just past the closing quote.
std::string ParseQuoted(std::string_view s, size_t& pos)
{
    std::string out;
    ++pos;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"')
            return out;
        if (c == '\\') {
            if (pos >= s.size())
                break;
            c = s[pos++];
            if (c != '\\' && c != '"')
                throw LineError{"unknown escape in quoted string"};
        }
        out += c;
    }
    throw LineError{"unterminated quoted string"};
}

uint32_t ParseDword(std::string_view s)
{
    if (s.size() != 8)
        throw LineError{"dword needs exactly 8 hex digits"};
    uint32_t n = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0)
            throw LineError{"dword needs exactly 8 hex digits"};
        n = (n << 4) | static_cast<uint32_t>(d);
    }
    return n;
}

// "aa,bb,cc": two hex digits per byte, one comma between bytes; "" is no bytes.
std::vector<uint8_t> ParseHexBytes(std::string_view s)
{
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    while (pos < s.size()) {
        if (pos + 2 > s.size() || HexDigit(s[pos]) < 0 || HexDigit(s[pos + 1]) < 0)
            throw LineError{"bad hex byte"};
        bytes.push_back(static_cast<uint8_t>(HexDigit(s[pos]) * 16 + HexDigit(s[pos + 1])));
        pos += 2;
        if (pos == s.size())
            break;
        if (s[pos] != ',' || pos + 1 == s.size())
            throw LineError{"bad hex byte list"};
        ++pos;
    }
    return bytes;
}

// The data after '=': "text", dword:xxxxxxxx, hex:aa,... or hex(N):aa,...
CRegValue ParseData(std::string_view s)
{
    CRegValue v;
    if (!s.empty() && s[0] == '"') {
        size_t pos = 0;
        std::string text = ParseQuoted(s, pos);
        if (pos != s.size())
            throw LineError{"unexpected characters after value"};
        return RegText(text);
    }
    if (EqualNoCase(s.substr(0, 6), "dword:"))
        return RegNumber(ParseDword(s.substr(6)));
    if (EqualNoCase(s.substr(0, 4), "hex:")) {
        v.type = kRegBinary;
        v.bytes = ParseHexBytes(s.substr(4));
        return v;
    }
    if (EqualNoCase(s.substr(0, 4), "hex(")) {
        size_t close = s.find(')');
        std::string_view digits = s.substr(4, close == std::string_view::npos ? 0 : close - 4);
        if (close == std::string_view::npos || digits.empty() || digits.size() > 8 ||
            close + 1 >= s.size() || s[close + 1] != ':')
            throw LineError{"bad hex(type) prefix"};
        for (char c : digits) {
            if (HexDigit(c) < 0)
                throw LineError{"bad hex(type) prefix"};
            v.type = (v.type << 4) | static_cast<uint32_t>(HexDigit(c));
        }
        v.bytes = ParseHexBytes(s.substr(close + 2));
        return v;
    }
    throw LineError{"unknown value form"};
}

// `"Name"=data` or `@=data` (the default value, name "").
std::pair<std::string, CRegValue> ParseValueLine(std::string_view s)
{
    std::string name;
    size_t pos = 0;
    if (s[0] == '@') {
        pos = 1;
    } else {
        name = ParseQuoted(s, pos);
        if (!CRegTree::IsValidValueName(name))
            throw LineError{"control character in value name"};
    }
    std::string_view rest = Trim(s.substr(pos));
    if (rest.empty() || rest[0] != '=')
        throw LineError{"expected '=' after value name"};
    return {std::move(name), ParseData(Trim(rest.substr(1)))};
}

// A key line names a section below the application key (returned), the application key
// itself (""), or one of its parents (nullopt: accepted, holds nothing).
std::optional<std::string> ParseKeyLine(std::string_view s)
{
    if (s.size() < 2 || s.back() != ']')
        throw LineError{"key line without closing ']'"};
    std::string_view path = s.substr(1, s.size() - 2);
    if (EqualNoCase(path, kAppKey))
        return std::string();
    if (path.size() > kAppKey.size() && path[kAppKey.size()] == '\\' &&
        EqualNoCase(path.substr(0, kAppKey.size()), kAppKey)) {
        std::string section(path.substr(kAppKey.size() + 1));
        if (!CRegTree::IsValidSectionName(section))
            throw LineError{"bad section name"};
        return section;
    }
    if (!path.empty() && path.size() < kAppKey.size() && kAppKey[path.size()] == '\\' &&
        EqualNoCase(path, kAppKey.substr(0, path.size())))
        return std::nullopt;
    throw LineError{"key outside the application key"};
}

// ---------------------------------------------------------------------------------------
// Writing

void AppendQuoted(std::string& out, std::string_view s)
{
    out += '"';
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// A REG_SZ fits in quotes when it is one zero-terminated text without control characters.
bool FitsQuoted(const std::vector<uint8_t>& b)
{
    if (b.empty() || b.back() != 0)
        return false;
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (IsControl(b[i]))
            return false;
    return true;
}

// Appends hex bytes to a line already holding `prefix`, wrapping like regedit:
// a trailing backslash, then the next line indented by two spaces.
void AppendHexBytes(std::string& out, size_t column, const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        bool last = i + 1 == bytes.size();
        if (column + (last ? 2 : 3) > kHexLineWidth) {
            out += "\\\n  ";
            column = 2;
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
        column += 2;
        if (!last) {
            out += ',';
            ++column;
        }
    }
}

void AppendValue(std::string& out, const CRegEntry& e)
{
    size_t lineStart = out.size();
    if (e.name.empty())
        out += '@';
    else
        AppendQuoted(out, e.name);
    out += '=';
    const CRegValue& v = e.value;
    if (v.type == kRegNumber && v.bytes.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", *RegValueAsNumber(v));
        out += buf;
    } else if (v.type == kRegText && FitsQuoted(v.bytes)) {
        AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(v.bytes.data()),
                                           v.bytes.size() - 1));
    } else {
        if (v.type == kRegBinary) {
            out += "hex:";
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
            out += buf;
        }
        AppendHexBytes(out, out.size() - lineStart, v.bytes);
    }
    out += '\n';
}

// ---------------------------------------------------------------------------------------
// Files

[[noreturn]] void ThrowErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes its descriptor on scope exit.
class CFd {
public:
    explicit CFd(int fd) : m_nFd(fd) {}
    ~CFd() { if (m_nFd >= 0) ::close(m_nFd); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_nFd; }
    // Closes now, reporting the error that a deferred write may surface only here.
    int Close() { int fd = m_nFd; m_nFd = -1; return ::close(fd); }

private:
    int m_nFd;
};

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every folder it creates.
void MakeFolders(const std::string& folder)
{
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        std::string part = folder.substr(0, end);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST && !IsFolder(part))
            ThrowErrno("create folder " + part);
        if (end == std::string::npos)
            return;
    }
}

std::string OctalMode(mode_t mode)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

[[noreturn]] void Refuse(const std::string& what)
{
    throw CStoreAccessError(what);
}

// What is wrong with a store (or lock) file, by its status; "" when nothing is.
std::string FileProblem(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file"
             : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "it is a device, not a regular file"
             : S_ISDIR(st.st_mode) ? "it is a folder, not a regular file"
             : "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return "it is owned by user " + std::to_string(st.st_uid) + ", not by the user running this program (" +
               std::to_string(::geteuid()) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "it is writable by group or others (mode " + OctalMode(st.st_mode) + "); make it 0600";
    return {};
}

// Refuses a folder that others could use to replace the store or plant its lock file.
void CheckFolder(const std::string& folder)
{
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;   // created private (0700) by the first write
        ThrowErrno("stat folder " + folder);
    }
    if (!S_ISDIR(st.st_mode))
        Refuse("the store's folder " + folder + " is not a folder");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        Refuse("the store's folder " + folder + " is owned by user " + std::to_string(st.st_uid) +
               ", neither root nor the user running this program (" + std::to_string(::geteuid()) + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        Refuse("the store's folder " + folder + " is writable by group or others (mode " + OctalMode(st.st_mode) +
               "); make it 0700 or 0755");
}

// Opens the store for reading after checking what it is; -1 with errno ENOENT when it
// does not exist. Never follows a symbolic link and never waits on a FIFO or a device.
int OpenStoreChecked(const std::string& path)
{
    CheckFolder(FolderOf(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        if (errno == ELOOP)
            Refuse("refusing the configuration store " + path + ": it is a symbolic link");
        ThrowErrno("open " + path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        ThrowErrno("stat " + path);
    }
    std::string problem = FileProblem(st);
    if (!problem.empty()) {
        ::close(fd);
        Refuse("refusing the configuration store " + path + ": " + problem);
    }
    return fd;
}

// The file's bytes, or nullopt when it does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path)
{
    CFd fd(OpenStoreChecked(path));
    if (fd.Get() < 0)
        return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno("read " + path);
        }
        if (n == 0)
            return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

// Opens (creating it 0600) the lock file beside the store: never through a symbolic link
// that someone planted, and only when it is a regular file of this user.
int OpenLockFile(const std::string& lockPath)
{
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            Refuse("refusing the lock file " + lockPath + ": it is a symbolic link");
        ThrowErrno("open " + lockPath);
    }
    struct stat st;
    std::string problem = ::fstat(fd, &st) == 0 ? FileProblem(st) : "it cannot be examined";
    if (!problem.empty()) {
        ::close(fd);
        Refuse("refusing the lock file " + lockPath + ": " + problem);
    }
    return fd;
}

constexpr std::string_view kTempInfix = ".tmp.";
constexpr size_t kTempSuffixLength = 6;   // the XXXXXX of mkostemp

// Removes the temporary files that a writer killed mid-write left beside the store. Runs
// under the store's lock, so no live writer owns one of them.
void RemoveStaleTemporaries(const std::string& path)
{
    const std::string folder = FolderOf(path);
    const size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(kTempInfix);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;   // nothing can be cleaned; the write itself reports a folder it cannot use
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name.size() != prefix.size() + kTempSuffixLength || name.substr(0, prefix.size()) != prefix)
            continue;
        bool generated = true;
        for (char c : name.substr(prefix.size()))
            generated = generated && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        if (generated)
            (void)::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

void WriteAll(int fd, std::string_view data, const std::string& what)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(what);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Replaces path with text so that a crash leaves either the old or the new file whole.
void ReplaceFile(const std::string& path, const std::string& text)
{
    std::string temp = path + std::string(kTempInfix) + std::string(kTempSuffixLength, 'X');
    CFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        ThrowErrno("create temporary file for " + path);
    try {
        if (::fchmod(fd.Get(), 0600) != 0)
            ThrowErrno("chmod " + temp);
        WriteAll(fd.Get(), text, "write " + temp);
        if (::fsync(fd.Get()) != 0)
            ThrowErrno("fsync " + temp);
        if (fd.Close() != 0)
            ThrowErrno("close " + temp);
        if (::rename(temp.c_str(), path.c_str()) != 0)
            ThrowErrno("rename " + temp + " to " + path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Make the rename itself durable. Some file systems cannot sync a folder (EINVAL).
    std::string folder = FolderOf(path);
    CFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        ThrowErrno("open folder " + folder);
    if (::fsync(dir.Get()) != 0 && errno != EINVAL)
        ThrowErrno("fsync folder " + folder);
}

} // namespace

// ---------------------------------------------------------------------------------------

CStoreError::CStoreError(const std::string& path, int line, const std::string& what)
    : std::runtime_error(path + ":" + std::to_string(line) + ": " + what), m_nLine(line)
{
}

int CStoreError::Line() const { return m_nLine; }

bool CRegTree::IsValidSectionName(const std::string& section)
{
    if (section.empty())
        return true;
    if (HasControl(section) || section.front() == '\\' || section.back() == '\\')
        return false;
    return section.find("\\\\") == std::string::npos;
}

bool CRegTree::IsValidValueName(const std::string& name) { return !HasControl(name); }

const CRegValue* CRegTree::Find(const std::string& section, const std::string& name) const
{
    auto s = m_sectionIndex.find(Lower(section));
    if (s == m_sectionIndex.end())
        return nullptr;
    auto v = m_valueIndex.find({s->second, Lower(name)});
    return v == m_valueIndex.end() ? nullptr : &m_sections[s->second].values[v->second].value;
}

CRegSection& CRegTree::SectionFor(const std::string& section)
{
    if (!IsValidSectionName(section))
        throw std::invalid_argument("invalid store section name: " + section);
    auto [it, added] = m_sectionIndex.try_emplace(Lower(section), m_sections.size());
    if (added)
        m_sections.push_back(CRegSection{section, {}});
    return m_sections[it->second];
}

void CRegTree::Set(const std::string& section, const std::string& name, CRegValue value)
{
    if (!IsValidValueName(name))
        throw std::invalid_argument("invalid store value name: " + name);
    CRegSection& s = SectionFor(section);
    size_t sectionPos = static_cast<size_t>(&s - m_sections.data());
    auto [it, added] = m_valueIndex.try_emplace({sectionPos, Lower(name)}, s.values.size());
    if (added)
        s.values.push_back(CRegEntry{name, std::move(value)});
    else
        s.values[it->second].value = std::move(value);
}

void CRegTree::EnsureSection(const std::string& section) { SectionFor(section); }

void CRegTree::ClearSection(const std::string& section)
{
    CRegSection& s = SectionFor(section);
    size_t sectionPos = static_cast<size_t>(&s - m_sections.data());
    auto it = m_valueIndex.lower_bound({sectionPos, std::string()});
    while (it != m_valueIndex.end() && it->first.first == sectionPos)
        it = m_valueIndex.erase(it);
    s.values.clear();
}

bool CRegTree::HasSection(const std::string& section) const
{
    return m_sectionIndex.count(Lower(section)) != 0;
}

std::string CRegTree::Serialize() const
{
    std::string out;
    out += kHeader4;
    out += "\n\n";
    for (const CRegSection& s : m_sections) {
        out += '[';
        out += kAppKey;
        if (!s.name.empty())
            out += '\\' + s.name;
        out += "]\n";
        for (const CRegEntry& e : s.values)
            AppendValue(out, e);
        out += '\n';
    }
    return out;
}

// A file with no lines at all (for instance one just created by touch) is an empty tree.
CRegTree CRegTree::Parse(const std::string& text, const std::string& pathForErrors)
{
    CRegTree tree;
    std::vector<Line> lines = SplitLines(text);
    if (lines.empty())
        return tree;
    if (lines[0].text != kHeader4 && lines[0].text != kHeader5)
        throw CStoreError(pathForErrors, lines[0].number, "expected REGEDIT4 header");
    std::optional<std::string> section;   // nullopt before any key, or under a parent key
    for (size_t i = 1; i < lines.size(); ++i) {
        const Line& line = lines[i];
        try {
            if (line.text[0] == ';') {
                continue;
            } else if (line.text[0] == '[') {
                section = ParseKeyLine(line.text);
                if (section)
                    tree.EnsureSection(*section);
            } else if (IsValueLine(line.text)) {
                if (!section)
                    throw LineError{"value outside a section of the application key"};
                auto [name, value] = ParseValueLine(line.text);
                tree.Set(*section, name, std::move(value));
            } else {
                throw LineError{"not a key, value or comment line"};
            }
        } catch (const LineError& e) {
            throw CStoreError(pathForErrors, line.number, e.what);
        }
    }
    return tree;
}

std::optional<uint32_t> RegValueAsNumber(const CRegValue& v)
{
    if (v.bytes.size() > 4)
        return std::nullopt;
    uint32_t n = 0;
    for (size_t i = 0; i < v.bytes.size(); ++i)
        n |= static_cast<uint32_t>(v.bytes[i]) << (8 * i);
    return n;
}

std::optional<std::string> RegValueAsText(const CRegValue& v)
{
    std::string text(v.bytes.begin(), v.bytes.end());
    return text.substr(0, text.find('\0'));
}

CRegValue RegNumber(uint32_t n)
{
    return CRegValue{kRegNumber, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}};
}

CRegValue RegText(const std::string& s)
{
    CRegValue v{kRegText, std::vector<uint8_t>(s.begin(), s.end())};
    v.bytes.push_back(0);
    return v;
}

CRegStore::CRegStore(std::string path) : m_strPath(std::move(path)) {}

const std::string& CRegStore::Path() const { return m_strPath; }

CRegTree CRegStore::Load() const
{
    std::optional<std::string> text = ReadWholeFile(m_strPath);
    return text ? CRegTree::Parse(*text, m_strPath) : CRegTree();
}

void CRegStore::CheckAccess() const
{
    CFd fd(OpenStoreChecked(m_strPath));
}

void CRegStore::Update(const std::function<bool(CRegTree&)>& edit, int lockTimeoutMs)
{
    // Nothing is created (folder, lock file) for a store that would be refused.
    CheckAccess();
    MakeFolders(FolderOf(m_strPath));
    std::string lockPath = m_strPath + ".lock";
    // flock belongs to the open file description, so every call opens its own: that
    // excludes other threads of this process as well as other processes.
    CFd lock(OpenLockFile(lockPath));
    if (lockTimeoutMs < 0) {
        while (::flock(lock.Get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                ThrowErrno("lock " + lockPath);
        }
    } else {
        // flock has no time limit of its own: try without blocking, in short steps.
        constexpr int kStepMs = 20;
        for (int waited = 0; ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0; waited += kStepMs) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                ThrowErrno("lock " + lockPath);
            if (waited >= lockTimeoutMs) {
                errno = ETIMEDOUT;
                ThrowErrno("lock " + lockPath + " (held by another program)");
            }
            ::usleep(kStepMs * 1000);
        }
    }
    CRegTree tree = Load();
    if (edit(tree)) {
        RemoveStaleTemporaries(m_strPath);
        ReplaceFile(m_strPath, tree.Serialize());
    }
}

uint32_t CheckedCount(uint32_t value, const std::string& section, const std::string& name, uint32_t bound) {
    if (value <= bound) return value;
    throw CLoadError("\"" + name + "\" in \"" + section + "\" is " + std::to_string(value) + "; at most " +
                     std::to_string(bound) + " can be loaded");
}
