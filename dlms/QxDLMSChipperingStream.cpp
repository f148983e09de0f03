/*
 * AES-128-GCM protection and unprotection of DLMS APDUs through OpenSSL. TQxDLMSChipperingStream
 * wraps one GCM context: the constructor checks the sizes and feeds the key, nonce and additional
 * data, Write streams content through it, and FlushFinalBlock ends it once, either checking an
 * expected tag or producing one for GetTag. MakeNonce and MakeAuthData build the nonce and the
 * additional data from the parameter record. EncryptPdu builds a protected PDU or parts of one,
 * and DecryptPdu parses a protected header, then checks and recovers the plain content, writing
 * what it reads back into the same TAesGcmParameter.
 */
#include "dlms/QxDLMSChipperingStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "dlms/QxCommand.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxExceptions.h"

namespace dlms {

namespace {

// The nonce is the 8-byte system title followed by the 4-byte invocation counter.
constexpr int32_t kNonceSize = 12;
constexpr int32_t kKeySize = 16;
constexpr int32_t kSystemTitleSize = 8;
constexpr int32_t kDateTimeSize = 12;

// Only the three protected levels pass; EncryptPdu and DecryptPdu refuse any other security value.
bool IsKnownLevel(TSecurity s)
{
    return s == TSecurity::Authentication || s == TSecurity::Encryption ||
           s == TSecurity::AuthenticationEncryption;
}

// Every damaged or short field of a protected header ends here as std::invalid_argument
// "cryptedData".
[[noreturn]] void BadData() { throw std::invalid_argument("cryptedData"); }

// An A-XDR length from the APDU. A missing one, one cut short or one of no known form is refused like
// any other damaged header.
uint32_t ReadCount(TQxByteBuffer& buffer)
{
    uint32_t n = 0;
    bool whole = false;
    try {
        // A length cut short (82 01 with nothing after it) returns false, and a bad first byte
        // throws "Invalid count."; both become BadData.
        whole = TQxCommon::TryGetObjectCount(buffer, n);
    } catch (const std::invalid_argument&) {  // "Invalid count."
    }
    if (!whole) BadData();
    return n;
}

// A length or count from the APDU that must fit in the bytes that are left.
uint32_t ReadLength(TQxByteBuffer& buffer)
{
    const uint32_t n = ReadCount(buffer);
    // Checked against the bytes left before anything is allocated, so a huge declared length costs
    // nothing.
    if (n > static_cast<uint32_t>(buffer.Available())) BadData();
    return n;
}

TBytes ReadBytes(TQxByteBuffer& buffer, uint32_t n)
{
    // A zero length gives an empty array without reading.
    if (n > static_cast<uint32_t>(buffer.Available())) BadData();
    TBytes out(n);
    if (n != 0) buffer.Get(out);
    return out;
}

// Header fields of a general-ciphering APDU, up to the length of the ciphered content.
void ReadGeneralCipheringHeader(TAesGcmParameter& p, TQxByteBuffer& buffer)
{
    // The transaction id, originator and recipient system titles each carry their own A-XDR
    // length.
    ReadBytes(buffer, ReadLength(buffer));  // transaction id: not kept
    p.FSystemTitle = ReadBytes(buffer, ReadLength(buffer));
    p.FRecipientSystemTitle = ReadBytes(buffer, ReadLength(buffer));
    const uint32_t dateLen = ReadLength(buffer);
    // The date-time is either absent (length 0) or exactly 12 bytes; any other length is refused.
    if (dateLen == kDateTimeSize) {
        p.FDateTime = TQxDateTime::ReadDateTime(buffer)->LocalValue();
    } else if (dateLen != 0) {
        BadData();
    }
    if (buffer.Available() < 1) BadData();
    // The other-information length is one plain byte, not an A-XDR length.
    p.FOtherInformation = ReadBytes(buffer, buffer.GetUInt8());
    if (buffer.Available() < 4) BadData();
    // Three bytes are skipped unread, then the key-parameters byte follows; the check above covers
    // all four.
    buffer.SetPosition(buffer.Position() + 3);
    p.FKeyParameters = buffer.GetUInt8();
    // Key parameters 1 carry key-ciphered data; 2 must be followed by a zero length; any other
    // value is refused.
    if (p.FKeyParameters == 1) {
        p.FKeyCipheredData = ReadBytes(buffer, ReadLength(buffer));
    } else if (p.FKeyParameters == 2) {
        if (ReadLength(buffer) != 0) throw std::invalid_argument("Invalid key parameters");
    } else {
        throw std::invalid_argument("key-parameters");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
TQxDLMSChipperingStream::TQxDLMSChipperingStream(TSecurity security, const TBytes& tag, const TBytes& nonce,
                                                 const TBytes& aad, const TBytes& key, bool encrypt)
    : FSecurity(security), FDecrypt(!encrypt && !tag.empty())
{
    // An empty tag is allowed (encryption, or the Encryption level with no tag to check); a
    // non-empty one must be exactly kTagSize bytes.
    if (!tag.empty() && tag.size() != static_cast<std::size_t>(kTagSize))
        throw std::runtime_error("Invalid tag.");
    if (key.size() != static_cast<std::size_t>(kKeySize)) throw std::runtime_error("Invalid Block Cipher Key.");
    if (nonce.size() != static_cast<std::size_t>(kNonceSize)) throw std::runtime_error("Invalid nonce.");
    FExpectedTag = tag;
    // The context belongs to this object and is freed by the destructor; on a failed setup it is
    // freed here, because a throwing constructor runs no destructor.
    FCtx = EVP_CIPHER_CTX_new();
    if (FCtx == nullptr) throw std::runtime_error("Cipher context failed.");
    const int enc = FDecrypt ? 0 : 1;
    int outl = 0;
    // The IV length must be set before the key and nonce; the additional data goes in through an
    // update with no output and must come before any Write.
    if (EVP_CipherInit_ex(FCtx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(FCtx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(FCtx, nullptr, nullptr, key.data(), nonce.data(), enc) != 1 ||
        (!aad.empty() && EVP_CipherUpdate(FCtx, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)) {
        EVP_CIPHER_CTX_free(FCtx);
        throw std::runtime_error("Cipher initialisation failed.");
    }
}

TQxDLMSChipperingStream::~TQxDLMSChipperingStream() { EVP_CIPHER_CTX_free(FCtx); }

void TQxDLMSChipperingStream::Write(const TBytes& input) { Write(input.data(), input.size()); }

void TQxDLMSChipperingStream::Write(const uint8_t* input, std::size_t count)
{
    // GCM is a stream mode, so each update must return exactly as many bytes as it was given;
    // anything else is treated as failure.
    if (count == 0) return;
    const std::size_t old = FOutput.size();
    FOutput.resize(old + count);
    int outl = 0;
    if (EVP_CipherUpdate(FCtx, FOutput.data() + old, &outl, input, static_cast<int>(count)) != 1 ||
        static_cast<std::size_t>(outl) != count)
        throw std::runtime_error("Cipher failed.");
}

TBytes TQxDLMSChipperingStream::FlushFinalBlock()
{
    // GCM's final step writes no bytes, but OpenSSL still needs a buffer to write into.
    uint8_t rest[kBlockSize];
    int outl = 0;
    // The expected tag is set before the final step, which then fails on a mismatch; it is copied
    // because the control call takes a non-const pointer.
    if (FDecrypt) {
        TBytes expected = FExpectedTag;
        if (EVP_CIPHER_CTX_ctrl(FCtx, EVP_CTRL_GCM_SET_TAG, kTagSize, expected.data()) != 1 ||
            EVP_CipherFinal_ex(FCtx, rest, &outl) != 1)
            throw TQxDLMSException("Decrypt failed. Invalid tag.");
        FTag = FExpectedTag;
        // The output is moved out, so FlushFinalBlock is meant to be called once per stream.
        return std::move(FOutput);
    }
    if (EVP_CipherFinal_ex(FCtx, rest, &outl) != 1) throw std::runtime_error("Cipher failed.");
    // The Encryption level has no tag; the other levels read a full block of tag and keep its
    // first kTagSize bytes.
    if (FSecurity != TSecurity::Encryption) {
        uint8_t full[kBlockSize];
        if (EVP_CIPHER_CTX_ctrl(FCtx, EVP_CTRL_GCM_GET_TAG, kBlockSize, full) != 1)
            throw std::runtime_error("Cipher failed.");
        FTag.assign(full, full + kTagSize);
    }
    return std::move(FOutput);
}

// Compares only the first kTagSize bytes, in constant time; a tag shorter than that never matches.
bool TQxDLMSChipperingStream::TagsEquals(const TBytes& tag1, const TBytes& tag2)
{
    if (tag1.size() < static_cast<std::size_t>(kTagSize) || tag2.size() < static_cast<std::size_t>(kTagSize))
        return false;
    return CRYPTO_memcmp(tag1.data(), tag2.data(), kTagSize) == 0;
}

void TQxDLMSChipperingStream::Aes1Encrypt(TQxByteBuffer& buff, int32_t offset, const TQxByteBuffer& secret)
{
    // Encrypts one block in place at offset with AES-128-ECB and no padding, keyed by the first
    // bytes of secret.
    if (offset < 0 || buff.Size() - offset < kBlockSize || secret.Size() < kKeySize)
        throw std::invalid_argument("Aes1Encrypt");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    uint8_t out[2 * kBlockSize];
    int outl = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, secret.Data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &outl, buff.Data() + offset, kBlockSize) != 1 || outl != kBlockSize)
        throw std::runtime_error("Cipher failed.");
    std::copy(out, out + kBlockSize, buff.Data() + offset);
}

// ---------------------------------------------------------------------------------------------------------
TBytes MakeNonce(uint32_t invocationCounter, const TBytes& systemTitle)
{
    // For example, counter 0x01020304 appends 01 02 03 04 after the 8-byte title.
    if (systemTitle.size() != static_cast<std::size_t>(kSystemTitleSize))
        throw std::runtime_error("Invalid System Title.");
    TBytes nonce(systemTitle);
    nonce.push_back(static_cast<uint8_t>(invocationCounter >> 24));
    nonce.push_back(static_cast<uint8_t>(invocationCounter >> 16));
    nonce.push_back(static_cast<uint8_t>(invocationCounter >> 8));
    nonce.push_back(static_cast<uint8_t>(invocationCounter));
    return nonce;
}

TBytes MakeAuthData(TSecurity security, const TBytes& authenticationKey, const TBytes& data)
{
    // Authentication takes the security byte, the authentication key and all the data;
    // AuthenticationEncryption takes the security byte and key only; Encryption uses no additional
    // data.
    TBytes aad;
    switch (security) {
    case TSecurity::Authentication:
        aad.reserve(1 + authenticationKey.size() + data.size());
        aad.push_back(static_cast<uint8_t>(security));
        aad.insert(aad.end(), authenticationKey.begin(), authenticationKey.end());
        aad.insert(aad.end(), data.begin(), data.end());
        break;
    case TSecurity::AuthenticationEncryption:
        aad.push_back(static_cast<uint8_t>(security));
        aad.insert(aad.end(), authenticationKey.begin(), authenticationKey.end());
        break;
    case TSecurity::Encryption:
        break;
    default:
        throw std::runtime_error("security");
    }
    return aad;
}

TBytes EncryptPdu(TAesGcmParameter& p, const TBytes& data)
{
    // Cleared first so that a failure leaves no stale tag behind.
    p.FCountTag.clear();
    if (!IsKnownLevel(p.FSecurity)) throw std::runtime_error("security");
    const TBytes nonce = MakeNonce(p.FInvocationCounter, p.FSystemTitle);
    const TBytes aad = MakeAuthData(p.FSecurity, p.FAuthenticationKey, data);
    TQxDLMSChipperingStream gcm(p.FSecurity, TBytes(), nonce, aad, p.FBlockCipherKey, true);
    // At the Authentication level the data goes only into the additional data, so the stream's
    // output stays empty.
    if (p.FSecurity != TSecurity::Authentication) gcm.Write(data);
    const TBytes output = gcm.FlushFinalBlock();
    // FType 255 asks for the whole PDU: tag, length, security byte, counter, payload and tag.
    // Otherwise bit 1 asks for the tag and bit 2 for the payload; the Encryption level always
    // includes the payload and never a tag.
    const bool whole = p.FType == 255;
    const bool withTag = (p.FType & 1) != 0 && p.FSecurity != TSecurity::Encryption;
    const bool withPayload = (p.FType & 2) != 0 || p.FSecurity == TSecurity::Encryption;

    TQxByteBuffer body(static_cast<int32_t>(5 + data.size() + TQxDLMSChipperingStream::kTagSize));
    if (whole) {
        body.SetUInt8(static_cast<uint8_t>(p.FSecurity));
        body.SetUInt32(p.FInvocationCounter);
    }
    // At the Authentication level the payload is the plain data itself.
    if (withPayload) body.SetArray(p.FSecurity == TSecurity::Authentication ? data : output);
    if (withTag) {
        p.FCountTag = gcm.GetTag();
        body.SetArray(p.FCountTag);
    }
    if (!whole) return body.ToArray();
    // Six extra bytes cover the tag byte and the longest length form; a 130-byte body is written
    // as tag, 81 82, then the body.
    TQxByteBuffer pdu(body.Size() + 6);
    pdu.SetUInt8(p.FTag);
    TQxCommon::SetObjectCount(static_cast<uint32_t>(body.Size()), pdu);
    pdu.SetArray(body.Data(), static_cast<std::size_t>(body.Size()));
    return pdu.ToArray();
}

TBytes DecryptPdu(TAesGcmParameter& p, TQxByteBuffer& buffer)
{
    // At least the tag byte and one more byte must be present.
    if (buffer.Available() < 2) BadData();
    const uint8_t tag = buffer.GetUInt8();
    if (TCommand::FindProtectedTag(tag) == nullptr) BadData();
    p.FTag = tag;
    // 0xDB and 0xDC carry a length-prefixed system title, and a zero length keeps the title
    // already in p; 0xDD carries the general-ciphering header; other protected tags go straight to
    // the length.
    if (tag == 0xDB || tag == 0xDC) {
        const uint32_t n = ReadLength(buffer);
        if (n != 0) p.FSystemTitle = ReadBytes(buffer, n);
    } else if (tag == 0xDD) {
        ReadGeneralCipheringHeader(p, buffer);
    }
    // The declared length is read but not used; the content runs to the end of the buffer.
    ReadCount(buffer);  // length of what follows: the rest of the buffer is used
    // The security control byte and the 4-byte invocation counter.
    if (buffer.Available() < 5) BadData();
    const uint8_t sc = buffer.GetUInt8();
    p.FSecurity = static_cast<TSecurity>(sc);
    p.FInvocationCounter = buffer.GetUInt32();
    if (!IsKnownLevel(p.FSecurity)) throw TQxDLMSException("Decrypt failed. Invalid security control byte.");
    if (p.FSystemTitle.size() != static_cast<std::size_t>(kSystemTitleSize))
        throw TQxDLMSException("Decrypt failed. Invalid system title.");

    const bool tagged = p.FSecurity != TSecurity::Encryption;
    // With a tag, the last kTagSize bytes are the tag and the bytes before them the payload; at
    // the Encryption level received is empty.
    const int32_t payloadLen = buffer.Available() - (tagged ? TQxDLMSChipperingStream::kTagSize : 0);
    if (payloadLen < 0) BadData();
    const uint8_t* payload = buffer.Current();
    const TBytes received(payload + payloadLen, payload + buffer.Available());
    TBytes plain;
    // At the Authentication level the tag is recomputed by EncryptPdu over the plain payload,
    // which also sets FCountTag, and the two tags are compared.
    if (p.FSecurity == TSecurity::Authentication) {
        plain.assign(payload, payload + payloadLen);
        EncryptPdu(p, plain);
        if (!TQxDLMSChipperingStream::TagsEquals(received, p.FCountTag))
            throw TQxDLMSException("Decrypt failed. Invalid tag.");
    } else {
        const TBytes nonce = MakeNonce(p.FInvocationCounter, p.FSystemTitle);
        const TBytes aad = MakeAuthData(p.FSecurity, p.FAuthenticationKey, TBytes());
        // The additional data here holds no content. At the Encryption level received is empty, so
        // the stream runs in encrypt mode with no tag check; GCM's counter mode gives the same
        // bytes in either direction.
        TQxDLMSChipperingStream gcm(p.FSecurity, received, nonce, aad, p.FBlockCipherKey, false);
        gcm.Write(payload, static_cast<std::size_t>(payloadLen));
        plain = gcm.FlushFinalBlock();
        p.FCountTag = received;
    }
    // The whole buffer counts as consumed.
    buffer.SetPosition(buffer.Size());
    return plain;
}

}  // namespace dlms
