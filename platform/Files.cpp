/*
 * Reads files with a size limit, replaces files through a temporary file, creates folder trees and
 * builds inter-process locks from flock. ReplaceFile writes and fsyncs a uniquely named temporary
 * file beside the target, renames it over the target and fsyncs the parent folder. NamedLockPath
 * turns an arbitrary name into a file name in LockFolder, and NamedLock opens an exclusive
 * FileLock on that path. FileLock owns one descriptor, which moves between instances and is
 * unlocked and closed by Release.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace plat {

namespace {

// "a.txt" gives ".", "/a" gives "/", and "/d/s.ini" gives "/d".
std::string ParentOf(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// FNV-1a, for shortening long lock names.
uint32_t Fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

}  // namespace

FileReadStatus ReadWholeFile(const std::string& path, std::string& out, size_t maxSize) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing entry and a path through a non-directory both count as Missing; any other open
    // error, such as permission, is Failed.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileReadStatus::Missing : FileReadStatus::Failed;
    struct stat st;
    // The size is checked before anything is read, so maxSize bounds the allocation; a file of
    // exactly maxSize passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxSize) {
        ::close(fd);
        return FileReadStatus::Failed;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::read(fd, &out[got], out.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // the file shrank meanwhile: what was read counts
        got += static_cast<size_t>(r);
    }
    // Keeps only the bytes read; a file that grew after fstat is cut at the size fstat gave.
    out.resize(got);
    ::close(fd);
    return FileReadStatus::Ok;
}

namespace {

// forcedMode < 0: a new file gets 0644 less the umask, an existing one keeps its mode.
bool ReplaceFile(const std::string& path, const std::string& data, int forcedMode) {
    static std::atomic<unsigned> counter{0};
    if (path.empty()) return false;
    struct stat st;
    // Forced 0600 gives 0600; otherwise an existing file keeps its permission bits, including
    // setuid and sticky, and a new one gets 0644.
    mode_t mode = forcedMode >= 0 ? static_cast<mode_t>(forcedMode) : 0644;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        if (forcedMode < 0) mode = st.st_mode & 07777;
    }
    // The pid and a process-wide counter keep temporary names distinct across processes and
    // threads; O_EXCL refuses a leftover file of that name.
    std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Created with the final mode (less the umask), so the content is never readable by more than that.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // fsync comes before the rename, so the name never points at data not yet on disk.
    bool ok = WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    // close runs even after a failed write, and a failing close also fails the replacement.
    ok = (::close(fd) == 0) && ok;
    // chmod sets the exact mode, since open's mode was reduced by the umask; its result is
    // ignored.
    if (ok) ::chmod(tmp.c_str(), mode);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int dir = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced leaves the result true, since the rename has
    // already happened.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& data) { return ReplaceFile(path, data, -1); }

bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
    // Only permission bits survive, so 0100600 becomes 0600.
    return ReplaceFile(path, data, static_cast<int>(mode & 07777));
}

bool FileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    std::string parent = ParentOf(path);
    // Recursion climbs to the first existing ancestor and stops at "/" (its own parent) or at "."
    // for relative paths.
    if (parent != path && parent != "." && !DirectoryExists(parent) && !ForceDirectories(parent)) return false;
    // EEXIST is tolerated for a concurrent creator; the final check still rejects a non-folder of
    // that name.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return DirectoryExists(path);
}

std::string LockFolder() {
    std::string dir;
    if (const char* v = std::getenv("DLMS_LOCK_DIR"); v && *v)
        dir = v;
    else if (const char* t = std::getenv("TMPDIR"); t && *t)
        dir = t;
    else
        dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

FileLock::FileLock(const std::string& path, bool shared) {
    // The file is created with 0666 less the umask; the read-only fallback still lets an existing
    // file the caller cannot write be locked.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // flock blocks until granted; EINTR retries, and any other error leaves the lock unheld.
    while (::flock(fd, shared ? LOCK_SH : LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return;
        }
    }
    FFd = fd;
}

FileLock::~FileLock() { Release(); }

// The source is left at -1, so only one object unlocks and closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        FFd = other.FFd;
        other.FFd = -1;
    }
    return *this;
}

void FileLock::Release() {
    if (FFd < 0) return;
    ::flock(FFd, LOCK_UN);
    ::close(FFd);
    // Resetting to -1 makes a later Release or the destructor do nothing.
    FFd = -1;
}

std::string NamedLockPath(const std::string& name) {
    std::string safe;
    // Slashes, control characters and DEL become '_', so "c:/data/site.ini" gives
    // "c:_data_site.ini".
    for (unsigned char c : name) safe += (c == '/' || c < 32 || c == 0x7F) ? '_' : static_cast<char>(c);
    // An empty name or one of dots only gets a leading '_': "" becomes "_" and ".." becomes "_..".
    if (safe.empty() || safe.find_first_not_of('.') == std::string::npos) safe = "_" + safe;
    constexpr size_t kMaxName = 200;  // stays below NAME_MAX with the prefix and suffix
    if (safe.size() > kMaxName) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "-%08X", Fnv1a(name));
        // 191 kept characters plus "-" and eight hex digits make 200; the hash covers the
        // unsanitized name, so long names sharing a prefix still differ.
        safe = safe.substr(0, kMaxName - 9) + hash;
    }
    return LockFolder() + "dlmscosem-" + safe + ".lock";
}

// Always exclusive; a failure shows as Locked() returning false.
FileLock NamedLock(const std::string& name) { return FileLock(NamedLockPath(name)); }

}  // namespace plat
