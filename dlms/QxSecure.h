// TQxSecure: the client-to-server challenge and the answers of high-level authentication.
//
// Answer to a challenge C with secret S (the password, or a system title for GMAC):
//   High      AES-128 of the first 16 bytes of C under the first 16 of S, both zero-padded (16 bytes)
//   MD5       MD5(C | S)                         SHA1   SHA-1(C | S)
//   GMAC      10 | counter (4) | GMAC tag (12), nonce S | counter, over 10 | AK | C   (17 bytes)
//   SHA256    SHA-256(S | own title | peer title | peer challenge | own challenge)  (titles and challenges
//             from the settings; the meter's expected answer swaps both pairs)
//   others    C unchanged
//
//   High, C = 00 01 02 03 04 05 06 07, S = "123456":
//     AES-128(00 01 02 03 04 05 06 07 00 .. 00) under 31 32 33 34 35 36 00 .. 00
#pragma once

#include <cstdint>

#include "dlms/QxByteBuffer.h"

namespace dlms {

class TQxDLMSSettings;
class TQxCiphering;

// Which side's answer a SHA-256 computation produces.
enum class THlsAnswer : uint8_t {
    Own = 0,   // the client's answer to the meter's challenge
    Peer = 1,  // the answer the meter must give to the client's challenge
};

class TQxSecure {
public:
    static constexpr int32_t kChallengeSize = 16;

    // 16 bytes from the cryptographic generator, each between 34 and 121.
    static TBytes GenerateChallenge();
    // The answer of the settings' mechanism to data with secret (see above). cipher may be null except
    // for GMAC and SHA-256 (argument error "Ciphering is required."). The counter does not advance.
    static TBytes Secure(const TQxDLMSSettings& settings, const TQxCiphering* cipher, uint32_t ic,
                         const TBytes& data, const TBytes& secret, THlsAnswer answer = THlsAnswer::Own);
};

}  // namespace dlms
