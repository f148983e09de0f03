// The stored invocation counters of ciphered and GMAC conversations.
//
// AES-GCM takes its nonce from the sender's system title and the invocation counter, so a counter used twice
// under the same block cipher key and system title reuses a nonce. The counter therefore belongs to that
// pair, not to a data source, a port or a plug-in instance: every reader of this machine that ciphers with
// the same key and system title shares one file,
//
//   <folder>ic_<16 hex digits: a digest of the key>-<system title in hex>.txt   e.g. ic_3F0A...-5245414445520001.txt
//
// holding the decimal number of the first counter nobody may have used yet. The key itself never appears:
// the name carries 8 bytes of a SHA-256 digest of it. Counters are handed out in blocks: under an
// inter-process lock (flock on the file's name + ".lock") the highest stored value is read, the block that
// starts there (or at the caller's own counter, when that is higher) is written and synced, and only then
// may its counters be used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dlms/QxByteBuffer.h"

namespace app {

// "ic_<digest of key>-<system title in hex>.txt". Raises std::invalid_argument for an empty key.
std::string InvocationCounterFileName(const dlms::TBytes& blockCipherKey, const dlms::TBytes& systemTitle);

// The counter stored in a file: the decimal number on its first line (0 when the file does not exist).
// Raises std::runtime_error when the file exists but cannot be read or holds no number: a counter that is
// not known is never taken as 0.
std::uint32_t ReadStoredCounter(const std::string& path);

// Reserves count counters in the file at path. Under the file's lock: first := the highest of from, the
// value stored at path and the values stored in the older files floors (missing ones count 0); the file is
// replaced with first + count (at most 0xFFFFFFFF) and synced; first is returned. Raises
// std::runtime_error when a file cannot be read, the lock cannot be taken or the value cannot be stored.
std::uint32_t ReserveCounters(const std::string& path, std::uint32_t from, std::uint32_t count,
                              const std::vector<std::string>& floors = {});

}  // namespace app
