// TQxCiphering: the ciphering settings of one connection (level, keys, system titles, invocation counter)
// and the entry points that protect requests and unprotect replies with AES-GCM.
//
//   Encrypt(0xC8, title 4D4D4D0000BC614E, C0 01 00 00 08 00 00 01 00 00 FF 02 00)
//     at level 0x30, counter 0x01234567, block cipher key 00..0F, authentication key D0..DF:
//   -> C8 1E 30 01 23 45 67 41 13 12 FF 93 5A 47 56 68 27 C4 67 BC 7D 82 5C 3B E4 A7 7C 3F CC 05 6B 6B
//      and the counter becomes 0x01234568.
//
// The invocation counter is never allowed to wrap: at 0xFFFFFFFF nothing more is protected, because a
// counter value used twice under the same key reuses a GCM nonce. Within one association a reply whose
// counter does not rise above the last accepted one is refused as a replay (ResetReceivedCounter starts
// a new association). A reply must carry at least the protection of the level in use, and the level is
// never lowered by what the meter sends. Keys and passwords never appear in exception messages.
#pragma once

#include <cstdint>

#include "dlms/AesGcmParameter.h"
#include "dlms/QxByteBuffer.h"

namespace dlms {

class TQxCiphering {
public:
    // Level None, counter 0, the given system title (not checked), the two default keys.
    explicit TQxCiphering(TBytes systemTitle);
    virtual ~TQxCiphering() = default;

    uint32_t FInvocationCounter = 0;
    TSecurity FSecurity = TSecurity::None;
    TBytes FAuthenticationKey;
    TBytes FSystemTitle;
    TBytes FBlockCipherKey;
    TBytes FSourceSystemTitle;
    TBytes FDedicatedKey;

    // Default keys: 00 01 .. 0F (block cipher) and D0 D1 .. DF (authentication).
    static TBytes DefaultBlockCipherKey();
    static TBytes DefaultAuthenticationKey();

    // Setters accept an empty value or exactly the required length; others raise a general error
    // ("Invalid System Title.", "Invalid Source System Title.", "Invalid Block Cipher Key.",
    // "Invalid Authentication Key.", "Invalid Dedicated key.") and keep the field.
    uint32_t InvocationCounter() const { return FInvocationCounter; }
    void SetInvocationCounter(uint32_t value) { FInvocationCounter = value; }
    TSecurity Security() const { return FSecurity; }
    void SetSecurity(TSecurity value) { FSecurity = value; }
    const TBytes& SystemTitle() const { return FSystemTitle; }
    void SetSystemTitle(const TBytes& value);
    const TBytes& SourceSystemTitle() const { return FSourceSystemTitle; }
    void SetSourceSystemTitle(const TBytes& value);
    const TBytes& DedicatedKey() const { return FDedicatedKey; }
    void SetDedicatedKey(const TBytes& value);
    const TBytes& BlockCipherKey() const { return FBlockCipherKey; }
    void SetBlockCipherKey(const TBytes& value);
    const TBytes& AuthenticationKey() const { return FAuthenticationKey; }
    void SetAuthenticationKey(const TBytes& value);

    bool IsCiphered() const { return FSecurity != TSecurity::None; }

    // The protected APDU of data with this tag and sender title; data unchanged at level None. The
    // counter advances by one after a successful protection. General errors: "security" for an unknown
    // level, "Invocation counter exhausted." at counter 0xFFFFFFFF (nothing is protected then).
    TBytes Encrypt(uint8_t tag, const TBytes& title, const TBytes& data);
    // Unprotects the APDU at data's position with the sender title and block cipher key (and this side's
    // authentication key); data then holds the plain APDU alone. Errors as DecryptPdu, CheckReceivedLevel and
    // TQxDLMSException "Replayed reply: invocation counter did not increase." for a replay (data is
    // left as it was).
    TAesGcmParameter Decrypt(const TBytes& title, const TBytes& key, TQxByteBuffer& data);

    // Replay protection: forget the counters accepted so far (a new association starts).
    void ResetReceivedCounter();
    // Refuses a reply whose protection lacks part of the level in use (authentication 0x10, encryption 0x20):
    // TQxDLMSException "Reply protected below the security level in use.". A reply stripped of its tag and
    // relabelled 0x20 under a 0x30 association would otherwise let bits of the cipher text be flipped.
    void CheckReceivedLevel(TSecurity received) const;
    // Accepts the counter of a reply from the peer, or raises the replay error above.
    void AcceptReceivedCounter(uint32_t invocationCounter);
    bool HasReceivedCounter() const { return FHasReceivedCounter; }
    uint32_t LastReceivedCounter() const { return FLastReceivedCounter; }

private:
    bool FHasReceivedCounter = false;
    uint32_t FLastReceivedCounter = 0;
};

}  // namespace dlms
