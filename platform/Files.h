#pragma once
// Files shared between processes: whole-file reads with a size limit, replacement that never leaves a
// half-written file behind, and named inter-process locks.
//
//   WriteFileAtomic("/d/s.ini", text):  /d/s.ini.tmp-<pid>-<n> written, fsync'ed, renamed over /d/s.ini,
//                                       /d fsync'ed. A reader sees the old file or the new one, never a
//                                       mixture; a crash on the way leaves the old file as it was.
//
//   NamedLock("c__data_site_ini"):      flock on <lock folder>/dlmscosem-c__data_site_ini.lock. Every
//                                       process (and every thread: each lock opens its own file) that
//                                       takes the lock of the same name waits for the holder.
//
// The lock folder is DLMS_LOCK_DIR when set, else the system's temporary folder (TMPDIR, else /tmp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Export.h"

namespace plat {

// Largest file ReadWholeFile accepts.
constexpr size_t kMaxSharedFileSize = 64u * 1024u * 1024u;

enum class FileReadStatus { Ok, Missing, Failed };

// Reads the whole file into out. Missing when it does not exist; Failed when it cannot be read, is not a
// regular file or is larger than maxSize.
PLAT_API FileReadStatus ReadWholeFile(const std::string& path, std::string& out, size_t maxSize = kMaxSharedFileSize);

// Replaces the file's content atomically (see above); a new file gets mode 0644 less the umask, an existing
// one keeps its mode. False (and the old file untouched) on any failure.
PLAT_API bool WriteFileAtomic(const std::string& path, const std::string& data);
// The same with the file's mode given (0600: readable by its owner only), for a new file and an existing one
// alike; the temporary file is created with that mode, so the content is never readable by more.
PLAT_API bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode);

PLAT_API bool FileExists(const std::string& path);        // a regular file
PLAT_API bool DirectoryExists(const std::string& path);
// Creates the folder and its parents (mode 0755 less the umask); true when it exists afterwards.
PLAT_API bool ForceDirectories(const std::string& path);

// Folder of the named locks, with a trailing '/'.
PLAT_API std::string LockFolder();

// An exclusive flock on a lock file, held from construction to destruction (or Release). Blocks while
// another holder has it. The file is made when missing and never removed (removing it would let two
// holders lock different files of one name).
class PLAT_API FileLock {
public:
    FileLock() = default;
    // Locks the file at path (exclusive, or shared when shared is true). Locked() tells whether it worked.
    explicit FileLock(const std::string& path, bool shared = false);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    bool Locked() const { return FFd >= 0; }
    void Release();

private:
    int FFd = -1;
};

// The inter-process lock of that name: a FileLock on LockFolder() + "dlmscosem-" + name + ".lock". The name
// should consist of file-name characters; others are replaced by "_", and a name too long for a file name
// is shortened with a hash of the whole name.
PLAT_API FileLock NamedLock(const std::string& name);
PLAT_API std::string NamedLockPath(const std::string& name);

}  // namespace plat
