/*
 * Keeps the ciphering state of one connection and runs data through EncryptPdu and DecryptPdu.
 * Encrypt builds a TAesGcmParameter from the current level, counter, title and both keys, and
 * advances the counter only after protection succeeds. Decrypt builds the parameter from the
 * received title and key, deciphers the APDU, then checks the reply's level and counter. It
 * replaces the buffer contents only when all three steps pass. The replay fields are shared by
 * Decrypt, AcceptReceivedCounter and ResetReceivedCounter.
 */
#include "dlms/QxCiphering.h"

#include <stdexcept>
#include <utility>

#include "dlms/QxDLMSChipperingStream.h"
#include "dlms/QxExceptions.h"

namespace dlms {

namespace {

void SetChecked(TBytes& field, const TBytes& value, std::size_t length, const char* message)
{
    // An empty value is stored as well, so an empty vector clears the field; a wrong length throws
    // before the field is touched.
    if (!value.empty() && value.size() != length) throw std::runtime_error(message);
    field = value;
}

TBytes Sequence(uint8_t first)
{
    TBytes key(16);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
    return key;
}

}  // namespace

TQxCiphering::TQxCiphering(TBytes systemTitle)
    : FAuthenticationKey(DefaultAuthenticationKey()),
      FSystemTitle(std::move(systemTitle)),
      FBlockCipherKey(DefaultBlockCipherKey())
{
}

TBytes TQxCiphering::DefaultBlockCipherKey() { return Sequence(0x00); }
TBytes TQxCiphering::DefaultAuthenticationKey() { return Sequence(0xD0); }

void TQxCiphering::SetSystemTitle(const TBytes& value) { SetChecked(FSystemTitle, value, 8, "Invalid System Title."); }
void TQxCiphering::SetSourceSystemTitle(const TBytes& value)
{
    SetChecked(FSourceSystemTitle, value, 8, "Invalid Source System Title.");
}
void TQxCiphering::SetDedicatedKey(const TBytes& value) { SetChecked(FDedicatedKey, value, 16, "Invalid Dedicated key."); }
void TQxCiphering::SetBlockCipherKey(const TBytes& value)
{
    SetChecked(FBlockCipherKey, value, 16, "Invalid Block Cipher Key.");
}
void TQxCiphering::SetAuthenticationKey(const TBytes& value)
{
    SetChecked(FAuthenticationKey, value, 16, "Invalid Authentication Key.");
}

TBytes TQxCiphering::Encrypt(uint8_t tag, const TBytes& title, const TBytes& data)
{
    if (FSecurity == TSecurity::None) return data;
    if (FInvocationCounter == 0xFFFFFFFFu) throw std::runtime_error("Invocation counter exhausted.");
    TAesGcmParameter p(tag, FSecurity, FInvocationCounter, title, FBlockCipherKey, FAuthenticationKey);
    TBytes pdu = EncryptPdu(p, data);
    // The counter is incremented only after EncryptPdu returns, so a throw from it leaves the
    // counter value unspent.
    ++FInvocationCounter;
    return pdu;
}

TAesGcmParameter TQxCiphering::Decrypt(const TBytes& title, const TBytes& key, TQxByteBuffer& data)
{
    TAesGcmParameter p = TAesGcmParameter::Create(title, key, FAuthenticationKey);
    const int32_t start = data.Position();
    TBytes plain;
    try {
        plain = DecryptPdu(p, data);
        CheckReceivedLevel(p.FSecurity);
        AcceptReceivedCounter(p.FInvocationCounter);
    } catch (...) {
        // On any failure the read position goes back to where the APDU began.
        data.SetPosition(start);
        throw;
    }
    data.Clear();
    data.SetArray(plain);
    return p;
}

void TQxCiphering::ResetReceivedCounter()
{
    FHasReceivedCounter = false;
    FLastReceivedCounter = 0;
}

void TQxCiphering::CheckReceivedLevel(TSecurity received) const
{
    const auto required = static_cast<uint8_t>(FSecurity);
    // Every bit of the level in use must be set in the reply's level. With 0x30 in use, a reply at
    // 0x20 gives 0x20 & 0x30 = 0x20, not 0x30, and is refused.
    if ((static_cast<uint8_t>(received) & required) != required)
        throw TQxDLMSException("Reply protected below the security level in use.");
}

void TQxCiphering::AcceptReceivedCounter(uint32_t invocationCounter)
{
    // After a reset the first reply is accepted with any counter, 0 included; after that each
    // counter must be strictly greater, so an equal one is refused.
    if (FHasReceivedCounter && invocationCounter <= FLastReceivedCounter)
        throw TQxDLMSException("Replayed reply: invocation counter did not increase.");
    FHasReceivedCounter = true;
    FLastReceivedCounter = invocationCounter;
}

}  // namespace dlms
