/*
 * Names, reads and advances the files that hold invocation counters. InvocationCounterFileName
 * builds a name from a labelled digest of the block cipher key and the hex system title.
 * ReadStoredCounter parses the stored decimal value. ReserveCounters takes the file lock, raises
 * the caller's starting point to the highest stored value and writes the end of the reserved block
 * before it returns the block's start.
 */
#include "app/InvocationCounterStore.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "dlms/QxSha256.h"
#include "platform/Files.h"

namespace app {

namespace {

// Longest counter file read: a number and a line break, with room for blanks.
constexpr std::size_t kMaxCounterFileBytes = 64;

// Uppercase hex, two digits per byte with the high nibble first: {0x3F, 0x0A} gives "3F0A".
std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// SHA-256 over a label and the key: the label keeps this digest apart from any other use of the key.
std::string KeyDigest(const dlms::TBytes& key) {
    static const char kLabel[] = "dlmscosem invocation counter key";
    // sizeof counts the terminating zero, so one is subtracted and only the label's characters are
    // hashed.
    dlms::TBytes data(kLabel, kLabel + sizeof kLabel - 1);
    data.insert(data.end(), key.begin(), key.end());
    // Only the first 8 of the 32 digest bytes are used, which gives the 16 hex digits in the file
    // name.
    const dlms::TBytes digest = dlms::TQxSha256::Encrypt(data);
    return Hex(digest.data(), 8);
}

// Keeps the trailing slash so the result can go straight to ForceDirectories; a path with no slash
// gives empty text, and no folder is made.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string InvocationCounterFileName(const dlms::TBytes& blockCipherKey, const dlms::TBytes& systemTitle) {
    if (blockCipherKey.empty()) throw std::invalid_argument("No block cipher key for the invocation counter.");
    return "ic_" + KeyDigest(blockCipherKey) + "-" + Hex(systemTitle.data(), systemTitle.size()) + ".txt";
}

std::uint32_t ReadStoredCounter(const std::string& path) {
    std::string text;
    switch (plat::ReadWholeFile(path, text, kMaxCounterFileBytes)) {
    case plat::FileReadStatus::Missing: return 0;
    case plat::FileReadStatus::Failed: throw std::runtime_error("Cannot read the invocation counter in " + path + ".");
    case plat::FileReadStatus::Ok: break;
    }
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    std::uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu + std::uint64_t{1};  // saturates; stays above every counter
    }
    if (i == start) throw std::runtime_error("The invocation counter in " + path + " is no number.");
    // A saturated number maps to 0xFFFFFFFF, the highest counter, so an oversized value still
    // blocks every lower counter.
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

std::uint32_t ReserveCounters(const std::string& path, std::uint32_t from, std::uint32_t count,
                              const std::vector<std::string>& floors) {
    if (path.empty()) throw std::runtime_error("No folder for the invocation counter.");
    const std::string folder = FolderOf(path);
    if (!folder.empty() && !plat::ForceDirectories(folder))
        throw std::runtime_error("Cannot make the folder of the invocation counter " + folder + ".");
    // The lock sits on a separate file, so the counter file itself can be replaced atomically
    // while the lock is held.
    plat::FileLock lock(path + ".lock");
    if (!lock.Locked()) throw std::runtime_error("Cannot lock the invocation counter in " + path + ".");
    // first only ever rises: from 100, a floor file holding 250 and a counter file holding 180
    // give 250, and the file is rewritten to 250 + count.
    std::uint32_t first = from;
    for (const std::string& f : floors)
        if (!f.empty()) first = std::max(first, ReadStoredCounter(f));
    first = std::max(first, ReadStoredCounter(path));
    const std::uint64_t next = std::uint64_t{first} + count;
    const std::uint32_t stored = next > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(next);
    // The end of the block is stored before first is returned, so the block counts as used even if
    // the caller fails right afterwards.
    if (!plat::WriteFileAtomic(path, std::to_string(stored) + "\n"))
        throw std::runtime_error("Cannot store the invocation counter in " + path + ".");
    return first;
}

}  // namespace app
