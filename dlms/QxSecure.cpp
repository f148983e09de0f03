/*
 * Draws the client-to-server challenge from OpenSSL's random generator and computes the answer of
 * the authentication mechanism chosen in the settings. Secure only reads the settings and the
 * cipher. It builds its input from zero-padded buffers or with Concat, then hands it to AES, a
 * digest class or EncryptPdu. The GMAC and SHA-256 cases pass through NeedCipher first.
 */
#include "dlms/QxSecure.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "dlms/QxCiphering.h"
#include "dlms/QxDLMSChipperingStream.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxMD5.h"
#include "dlms/QxSha1.h"
#include "dlms/QxSha256.h"

namespace dlms {

namespace {

// Inclusive bounds for accepted challenge bytes: 88 of the 128 seven-bit values pass.
constexpr uint8_t kLowest = 34;
constexpr uint8_t kHighest = 121;

// Rounds up to a multiple of 16: 0 stays 0, 1 and 16 give 16, and 17 gives 32.
std::size_t RoundUp16(std::size_t n) { return (n + 15) / 16 * 16; }

TBytes Concat(std::initializer_list<const TBytes*> parts)
{
    TBytes out;
    for (const TBytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Throws before any cipher field is read, so GMAC and SHA-256 fail with an argument error when the
// cipher is null.
const TQxCiphering& NeedCipher(const TQxCiphering* cipher)
{
    if (cipher == nullptr) throw std::invalid_argument("Ciphering is required.");
    return *cipher;
}

}  // namespace

TBytes TQxSecure::GenerateChallenge()
{
    // Rejection sampling over 7-bit values keeps every accepted value equally likely.
    TBytes challenge;
    challenge.reserve(kChallengeSize);
    uint8_t pool[64];
    while (challenge.size() < static_cast<std::size_t>(kChallengeSize)) {
        // Each round draws 64 bytes. With 88 of 128 values accepted, a round yields about 44 on
        // average, so one round usually fills all 16.
        if (RAND_bytes(pool, sizeof(pool)) != 1) throw std::runtime_error("Random generator failed.");
        for (uint8_t b : pool) {
            const uint8_t v = b & 0x7F;
            // Once 16 bytes are kept, the size check drops the rest of the pool.
            if (v >= kLowest && v <= kHighest && challenge.size() < static_cast<std::size_t>(kChallengeSize))
                challenge.push_back(v);
        }
    }
    return challenge;
}

TBytes TQxSecure::Secure(const TQxDLMSSettings& settings, const TQxCiphering* cipher, uint32_t ic,
                         const TBytes& data, const TBytes& secret, THlsAnswer answer)
{
    switch (settings.FAuthentication) {
    case atHigh: {
        std::size_t len = RoundUp16(data.size());
        // len covers the longer of the two inputs, so len - data.size() and len - secret.size()
        // below never go negative. Data of 20 bytes and a secret of 6 give len 32.
        if (secret.size() > data.size()) len = RoundUp16(secret.size());
        // Empty data and an empty secret would give 0; the floor keeps one whole AES block.
        len = std::max<std::size_t>(len, 16);
        TQxByteBuffer challenge(static_cast<int32_t>(len));
        challenge.SetArray(data);
        challenge.Zero(challenge.Size(), static_cast<int32_t>(len - data.size()));
        TQxByteBuffer key(static_cast<int32_t>(len));
        key.SetArray(secret);
        key.Zero(key.Size(), static_cast<int32_t>(len - secret.size()));
        // Only the first block makes the answer.
        TQxDLMSChipperingStream::Aes1Encrypt(challenge, 0, key);
        return challenge.SubArray(0, 16);
    }
    case atHighMD5: return TQxMD5::Encrypt(Concat({&data, &secret}));
    case atHighSHA1: return TQxSHA1::Encrypt(Concat({&data, &secret}));
    case atHighGMAC: {
        const TQxCiphering& c = NeedCipher(cipher);
        TAesGcmParameter p(0, TSecurity::Authentication, ic, secret, c.FBlockCipherKey, c.FAuthenticationKey);
        p.FType = 1;
        const TBytes tag = EncryptPdu(p, data);
        // One leading byte and the four bytes of the invocation counter, followed by the tag.
        TQxByteBuffer out(1 + 4 + static_cast<int32_t>(tag.size()));
        out.SetUInt8(0x10);
        out.SetUInt32(ic);
        out.SetArray(tag);
        return out.ToArray();
    }
    case atHighSHA256: {
        const TQxCiphering& c = NeedCipher(cipher);
        if (answer == THlsAnswer::Own)
            return TQxSha256::Encrypt(Concat({&secret, &c.FSystemTitle, &settings.FSourceSystemTitle,
                                              &settings.FStoCChallenge, &settings.FCtoSChallenge}));
        return TQxSha256::Encrypt(Concat({&secret, &settings.FSourceSystemTitle, &c.FSystemTitle,
                                          &settings.FCtoSChallenge, &settings.FStoCChallenge}));
    }
    default:
        return data;
    }
}

}  // namespace dlms
