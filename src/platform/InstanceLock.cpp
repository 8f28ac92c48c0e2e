#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Looks the file up in /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF",
// device numbers in hex): 1 when an exclusive flock is held on the file, 0 when not, -1
// when the table cannot be read.
int HeldInLockTable(const struct stat& st)
{
    std::ifstream table("/proc/locks");
    if (!table)
        return -1;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string number, kind, mode, access, pid, id;
        if (!(in >> number >> kind))
            continue;
        if (kind == "->")   // a waiter, listed under the lock it waits for
            in >> kind;
        if (!(in >> mode >> access >> pid >> id) || kind != "FLOCK" || access != "WRITE")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 &&
            inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev))
            return 1;
    }
    return 0;
}

} // namespace

std::string InstanceLockPath(const std::string& storePath)
{
    size_t slash = storePath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : storePath.substr(0, slash);
    return folder + "/" + kInstanceLockName;
}

bool IsInstanceLockHeld(const std::string& storePath)
{
    std::string path = InstanceLockPath(storePath);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;   // no lock file (or a planted link): no gateway holds it
    bool held = false;
    struct stat st;
    int inTable = ::fstat(fd, &st) == 0 ? HeldInLockTable(st) : -1;
    if (inTable >= 0) {
        held = inTable == 1;
    } else if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        // Without the lock table, a shared lock tried and released at once tells.
        ::flock(fd, LOCK_UN);
    } else {
        held = errno == EWOULDBLOCK;
    }
    ::close(fd);
    return held;
}

bool CInstanceLock::Acquire(const std::string& storePath, std::string& error) {
    error.clear();
    const std::string path = InstanceLockPath(storePath);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // The store's folder may not exist yet on a first start.
        std::string dir = path.substr(0, slash);
        for (size_t i = 1; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/') (void)::mkdir(dir.substr(0, i).c_str(), 0700);
    }
    // Never through a symbolic link planted in the folder, and only a regular file of
    // this user: the lock is created as root on the default store.
    m_nFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (m_nFd < 0) {
        error = errno == ELOOP ? "Refusing the instance lock " + path + ": it is a symbolic link"
                               : "Cannot open the instance lock " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(m_nFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error = "Refusing the instance lock " + path + ": it is not a regular file of the user running this program";
        ::close(m_nFd);
        m_nFd = -1;
        return false;
    }
    if (::flock(m_nFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_nFd);
        m_nFd = -1;
        return false;
    }
    return true;
}

void CInstanceLock::Release() {
    if (m_nFd < 0) return;
    (void)::flock(m_nFd, LOCK_UN);
    ::close(m_nFd);
    m_nFd = -1;
}
