// TQxDLMSChipperingStream: AES-128-GCM over one message (12-byte nonce, 12-byte authentication tag), and
// the operations that protect and unprotect xDLMS APDUs with it. The cipher itself is OpenSSL's libcrypto.
//
// Protected APDU, as sent and as received (glo- and ded- forms; see AesGcmParameter.h for a worked example):
//
//   tag | length (A-XDR) | SC | counter (4, big-endian) | payload | authentication tag (12; SC 0x10 and 0x30)
//
//   SC 0x10  payload = the plain APDU; tag = GMAC over SC | AK | plain APDU
//   SC 0x20  payload = cipher text; no tag
//   SC 0x30  payload = cipher text; tag over SC | AK and the cipher text
//
// General ciphering (DD) carries before the length: transaction id, originator and recipient system titles,
// date-time, other information and key information; general-glo/ded ciphering (DB / DC) a system title.
//
//   DB 08 4D 4D 4D 00 00 BC 61 4E 1E 30 01 23 45 67 ... (the example above behind a system title)
#pragma once

#include <cstdint>
#include <memory>

#include "dlms/AesGcmParameter.h"
#include "dlms/QxByteBuffer.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace dlms {

class TQxDLMSChipperingStream {
public:
    static constexpr int32_t kTagSize = 12;
    static constexpr int32_t kBlockSize = 16;

    // key: 16 bytes (else general error "Invalid Block Cipher Key."); nonce: 12 bytes (else "Invalid nonce.").
    // A given tag must have 12 bytes (else general error "Invalid tag."); when one is given and encrypt is
    // false the stream deciphers and FlushFinalBlock checks the tag. Otherwise the stream runs in the
    // encrypting direction (which also turns cipher text back into plain text: the key stream is the same).
    // With security Encryption no tag is computed.
    TQxDLMSChipperingStream(TSecurity security, const TBytes& tag, const TBytes& nonce, const TBytes& aad,
                            const TBytes& key, bool encrypt);
    ~TQxDLMSChipperingStream();
    TQxDLMSChipperingStream(const TQxDLMSChipperingStream&) = delete;
    TQxDLMSChipperingStream& operator=(const TQxDLMSChipperingStream&) = delete;

    // Runs the key stream over the bytes and collects the output.
    void Write(const TBytes& input);
    void Write(const uint8_t* input, std::size_t count);
    // Finishes the message and returns all output. With a tag to check: TQxDLMSException
    // "Decrypt failed. Invalid tag." when it does not match.
    TBytes FlushFinalBlock();
    // The 12-byte tag computed by FlushFinalBlock (empty before it, and at level Encryption).
    const TBytes& GetTag() const { return FTag; }

    // True when both have at least 12 bytes and the first 12 agree (compared in constant time).
    static bool TagsEquals(const TBytes& tag1, const TBytes& tag2);
    // AES-128 encryption, in place, of the 16 bytes of buff at offset under the first 16 bytes of secret.
    // Argument error "Aes1Encrypt" when either is too short.
    static void Aes1Encrypt(TQxByteBuffer& buff, int32_t offset, const TQxByteBuffer& secret);

private:
    TSecurity FSecurity;
    bool FDecrypt;
    TBytes FExpectedTag;
    TBytes FTag;
    TBytes FOutput;
    EVP_CIPHER_CTX* FCtx = nullptr;
};

// 12 bytes: the system title (8 bytes, else general error "Invalid System Title.") and the counter big-endian.
TBytes MakeNonce(uint32_t invocationCounter, const TBytes& systemTitle);
// Additional authenticated data: Authentication SC | AK | data; AuthenticationEncryption SC | AK;
// Encryption none; any other level general error "security".
TBytes MakeAuthData(TSecurity security, const TBytes& authenticationKey, const TBytes& data);
// The protected form of data selected by parameter.FType (see TAesGcmParameter); sets FCountTag.
// General error "security" for a level other than 0x10, 0x20, 0x30.
TBytes EncryptPdu(TAesGcmParameter& parameter, const TBytes& data);
// Unprotects the APDU at the buffer's position (consumed) and returns the plain APDU; fills the parameter
// from the header. Errors: argument error "cryptedData" for fewer than 2 bytes, an unknown tag or a
// truncated header or tag; "key-parameters" / "Invalid key parameters" for general-ciphering key
// information; TQxDLMSException "Decrypt failed. Invalid tag." when authentication fails,
// "Decrypt failed. Invalid system title." for a sender title other than 8 bytes and
// "Decrypt failed. Invalid security control byte." for a level other than 0x10, 0x20, 0x30.
TBytes DecryptPdu(TAesGcmParameter& parameter, TQxByteBuffer& buffer);

}  // namespace dlms
