/*
 * Builds the client's DLMS/COSEM requests and parses the meter's answers, keeping all shared state
 * in one owned TQxDLMSSettings: connection flags, HDLC limits, challenges, cipher, negotiated
 * conformance and the object collection. The expected call order is SNRMRequest and
 * ParseUAResponse (HDLC only), then AARQRequest and ParseAAREResponse, then, when
 * ParseAAREResponse reports that authentication is required, GetApplicationAssociationRequest and
 * ParseApplicationAssociationResponse; after that come reads, methods and the object list, and
 * finally ReleaseRequest or DisconnectRequest. Each request is encoded as a descriptor plus
 * optional data and handed to TQxDLMS through LnMessages or SnMessages, chosen by
 * FUseLogicalNameReferencing. Incoming frames go back through TQxDLMS::GetData.
 */
#include "dlms/QxDLMSClient.h"

#include <algorithm>
#include <stdexcept>

#include "dlms/QxAPDU.h"
#include "dlms/QxCiphering.h"
#include "dlms/QxCommand.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxDLMSSNParameters.h"
#include "dlms/QxDataInfo.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxReplyData.h"
#include "dlms/QxSecure.h"
#include "dlms/objects/QxDLMSObject.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxObjectListParser.h"

namespace dlms {

using namespace TCommand;

namespace {

// HDLC control field values for the SNRM and DISC frames passed to GetHdlcFrame.
constexpr uint8_t kSnrm = 0x93;
constexpr uint8_t kDisc = 0x53;

// The current association object, addressed by logical name with LN referencing and by short name
// with SN referencing. Both forms are used for the object list read and the reply to the meter's
// challenge.
constexpr const char* kAssociationLN = "0.0.40.0.0.255";
constexpr uint16_t kAssociationSN = 0xFA00;

// Largest number of attributes in one get-request with list.
constexpr int32_t kMaxListItems = 10;

// HDLC parameter ids of the SNRM and UA information field.
constexpr uint8_t kHdlcMaxInfoTX = 5;
// Read back by ParseUAResponse with TX and RX swapped, because the meter announces its own view of
// the link.
constexpr uint8_t kHdlcMaxInfoRX = 6;
constexpr uint8_t kHdlcWindowTX = 7;
constexpr uint8_t kHdlcWindowRX = 8;

// An empty value or an empty string counts as no name. An integer 0 passes here but is rejected
// later by ShortNameOf or by Method's range check.
bool IsEmptyName(const TDlmsValue& name)
{
    return name.IsEmpty() || (name.Kind() == TValueKind::String && name.AsString().empty());
}

// The logical name bytes of a logical-name request; raise "Invalid parameter" for anything else.
TBytes LogicalNameOf(const TDlmsValue& name)
{
    // Only a string name is accepted. An integer short name given to an LN request is rejected
    // rather than converted.
    if (name.Kind() != TValueKind::String)
        throw TQxDLMSException("Invalid parameter");
    return TQxCommon::GetLogicalName(name.AsString());
}

// The short name of a short-name request.
uint32_t ShortNameOf(const TDlmsValue& name)
{
    if (!name.IsInteger())
        throw TQxDLMSException("Invalid parameter");
    // The range 1..0xFFFF is enforced because a short name is written as a 16-bit base address and
    // 0 is not accepted as a name.
    const int64_t v = name.AsInt64();
    if (v <= 0 || v > 0xFFFF)
        throw TQxDLMSException("Invalid parameter");
    return static_cast<uint32_t>(v);
}

// Address of attribute or method slot k (from 0) of a short-name object, as 16 bits.
uint16_t SnAddress(uint32_t shortName, int64_t offset)
{
    // The sum is computed in 64 bits so a large offset cannot wrap. For example, short name 0x2000
    // with attribute 3 gives offset (3-1)*8 = 16, so the address is 0x2010; anything above 0xFFFF
    // is rejected.
    const int64_t address = static_cast<int64_t>(shortName) + offset;
    if (address < 0 || address > 0xFFFF)
        throw TQxDLMSException("Invalid parameter");
    return static_cast<uint16_t>(address);
}

// Compares without leaving the position of the first difference in the timing.
bool SameBytes(const TBytes& a, const TBytes& b)
{
    // A length mismatch returns early, so only the timing of the byte comparison is independent of
    // where the contents differ.
    if (a.size() != b.size())
        return false;
    uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// One HDLC parameter value of 1, 2 or 4 bytes.
uint32_t ReadUaValue(TQxByteBuffer& data, uint8_t length)
{
    // Only lengths 1, 2 and 4 are accepted; any other length rejects the whole UA before a value
    // is read.
    if (length != 1 && length != 2 && length != 4)
        throw TQxDLMSException("Invalid Exception.");
    if (data.Available() < length)
        throw TQxDLMSException("Invalid UA response.");
    if (length == 1)
        return data.GetUInt8();
    if (length == 2)
        return data.GetUInt16();
    return data.GetUInt32();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

TQxDLMSClient::TQxDLMSClient() : FSettings(std::make_unique<TQxDLMSSettings>(false))
{
    // Defaults: client address 16, server address 1, no authentication. The object collection is
    // shared so ParseObjects can fill it in place.
    FSettings->FObjects = std::make_shared<TQxDLMSObjectCollection>();
    FSettings->FClientAddress = 16;
    FSettings->FServerAddress = 1;
    FSettings->FAuthentication = atNone;
}

TQxDLMSClient::~TQxDLMSClient() = default;

std::vector<TBytes> TQxDLMSClient::LnMessages(uint8_t command, uint8_t requestType, TQxByteBuffer* descriptor,
                                              TQxByteBuffer* data)
{
    // Wraps the LN parameter object around the caller's buffers. The buffers must outlive this
    // call, since the parameters hold pointers to them.
    TQxDLMSLNParameters p(FSettings.get(), 0, command, requestType, descriptor, data);
    return TQxDLMS::GetLnMessages(p);
}

std::vector<TBytes> TQxDLMSClient::SnMessages(uint8_t command, uint32_t count, uint8_t requestType,
                                              TQxByteBuffer* descriptor, TQxByteBuffer* data)
{
    TQxDLMSSNParameters p(FSettings.get(), command, count, requestType, descriptor, data);
    return TQxDLMS::GetSnMessages(p);
}

// ---------------------------------------------------------------------------------------------------------
// Link

std::vector<TBytes> TQxDLMSClient::SNRMRequest()
{
    // The connection state is reset before the interface check, so even a non-HDLC link loses its
    // HDLC flag here.
    TQxDLMSSettings& s = *FSettings;
    s.FConnected = csNone;
    // Only an HDLC link has a link set-up; the wrapper and bare PDUs go straight to the association.
    if (s.FInterfaceType != TInterfaceType::HDLC)
        return {};

    const TQxDLMSLimits& limits = s.FLimits;
    // The three leading bytes are a fixed header whose third byte is patched with the group length
    // once the parameters are known.
    TQxByteBuffer info(32);
    info.SetUInt8(0x81);  // format identifier
    info.SetUInt8(0x80);  // group identifier
    info.SetUInt8(0);     // group length, set below
    // A parameter is sent only when it differs from the default, so a client with default limits
    // sends an SNRM with no information field at all.
    if (limits.FMaxInfoTX != TQxDLMSLimits::DefaultMaxInfo) {
        info.SetUInt8(kHdlcMaxInfoTX);
        TQxDLMS::AppendHdlcParameter(info, static_cast<uint16_t>(std::min<uint32_t>(limits.FMaxInfoTX, 0xFFFF)));
    }
    if (limits.FMaxInfoRX != TQxDLMSLimits::DefaultMaxInfo) {
        info.SetUInt8(kHdlcMaxInfoRX);
        TQxDLMS::AppendHdlcParameter(info, static_cast<uint16_t>(std::min<uint32_t>(limits.FMaxInfoRX, 0xFFFF)));
    }
    // The window sizes are always written as a 4-byte value with a length byte of 4, unlike the
    // two max-info parameters.
    if (limits.FWindowSizeTX != TQxDLMSLimits::DefaultWindowSize) {
        info.SetUInt8(kHdlcWindowTX);
        info.SetUInt8(4);
        info.SetUInt32(limits.FWindowSizeTX);
    }
    if (limits.FWindowSizeRX != TQxDLMSLimits::DefaultWindowSize) {
        info.SetUInt8(kHdlcWindowRX);
        info.SetUInt8(4);
        info.SetUInt32(limits.FWindowSizeRX);
    }
    // Size 3 means only the header was written. Otherwise the length counts the parameter bytes
    // after the header: one 4-byte window parameter gives 1 + 1 + 4 = 6.
    const bool hasInfo = info.Size() > 3;
    if (hasInfo)
        info.SetUInt8(2, static_cast<uint8_t>(info.Size() - 3));

    // The HDLC send and receive sequence numbers start again with each SNRM, before the frame is
    // built.
    s.ResetFrameSequence();
    TQxByteBuffer frame;
    TQxDLMS::GetHdlcFrame(s, kSnrm, hasInfo ? &info : nullptr, frame);
    return {frame.ToArray()};
}

void TQxDLMSClient::ParseUAResponse(TQxByteBuffer& data)
{
    TQxDLMSSettings& s = *FSettings;
    // An empty UA is accepted: the limits are left as they were and the link is still marked as
    // HDLC-connected.
    if (data.Available() > 0) {
        // Format identifier, group identifier and group length; the parameters run to the end.
        if (data.Available() < 3)
            throw TQxDLMSException("Invalid UA response.");
        // The three header bytes are skipped without checking their values.
        data.SetPosition(data.Position() + 3);
        // Collected first and applied at the end, so that a broken UA changes nothing.
        TQxDLMSLimits limits = s.FLimits;
        while (data.Available() > 0) {
            if (data.Available() < 2)
                throw TQxDLMSException("Invalid UA response.");
            const uint8_t id = data.GetUInt8();
            const uint8_t length = data.GetUInt8();
            // The value is read before the id is examined, so an unknown id still fails only after
            // a valid length and value have been consumed.
            const uint32_t value = ReadUaValue(data, length);
            switch (id) {
            case kHdlcMaxInfoTX: limits.FMaxInfoRX = value; break;  // what the meter sends = what we receive
            case kHdlcMaxInfoRX: limits.FMaxInfoTX = value; break;  // what the meter takes = what we send
            case kHdlcWindowTX: limits.FWindowSizeRX = value; break;
            case kHdlcWindowRX: limits.FWindowSizeTX = value; break;
            default: throw TQxDLMSException("Invalid UA response.");
            }
        }
        // A meter announcing a transmit size of 3 or less is kept as announced: the framing cuts requests
        // with TQxDLMSLimits::EffectiveMaxInfoTX, which never goes below a size that carries data.
        s.FLimits = limits;
    }
    s.FConnected = csHdlc;
}

TBytes TQxDLMSClient::DisconnectRequest()
{
    TQxDLMSSettings& s = *FSettings;
    // The PDU size is reset to 0xFFFF before the connection check, so it is reset even when
    // nothing is sent.
    s.FMaxPduSize = 0xFFFF;
    if (s.FConnected == csNone)
        return {};
    TBytes result;
    // HDLC ends the link with a DISC frame. Other interfaces send the first message of a release
    // request instead, which ReleaseRequest builds while csDlms is still set.
    if (s.FInterfaceType == TInterfaceType::HDLC) {
        TQxByteBuffer frame;
        TQxDLMS::GetHdlcFrame(s, kDisc, nullptr, frame);
        result = frame.ToArray();
    } else {
        std::vector<TBytes> release = ReleaseRequest();
        if (!release.empty())
            result = std::move(release.front());
    }
    // Both the state and the frame sequence are cleared after the request is built, because the
    // frame builder uses the current sequence.
    s.FConnected = csNone;
    s.ResetFrameSequence();
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Association

std::vector<TBytes> TQxDLMSClient::AARQRequest()
{
    TQxDLMSSettings& s = *FSettings;
    // Everything negotiated by a previous association is dropped first: conformance, block index,
    // the DLMS flag and the meter's challenge. The HDLC flag is kept.
    s.FNegotiatedConformance = 0;
    s.ResetBlockIndex();
    s.FConnected = static_cast<uint8_t>(s.FConnected & ~csDlms);
    s.FStoCChallenge.clear();
    TQxDLMS::CheckInit(s);

    // Below high-level authentication no client challenge is sent. Otherwise a fresh random one is
    // made unless the caller has supplied its own in FCtoSChallenge.
    if (s.FAuthentication < atHigh)
        s.FCtoSChallenge.clear();
    else if (!s.FUseCustomChallenge)
        s.FCtoSChallenge = TQxSecure::GenerateChallenge();

    TQxByteBuffer aarq(64);
    TQxAPDU::GenerateAarq(s, s.FCipher.get(), nullptr, aarq);
    // With LN referencing the AARQ goes in as the descriptor; with SN referencing it goes in as
    // the data.
    if (s.FUseLogicalNameReferencing)
        return LnMessages(kAarq, 0, &aarq, nullptr);
    return SnMessages(kAarq, 0, 0, nullptr, &aarq);
}

void TQxDLMSClient::ParseAAREResponse(TQxByteBuffer& data)
{
    TQxDLMSSettings& s = *FSettings;
    const TSourceDiagnostic diagnostic = TQxAPDU::ParsePDU(s, s.FCipher.get(), data);
    // The DLMS flag is set only when the meter accepted without asking for a challenge reply.
    // Otherwise the caller must run the application association exchange, which sets it on
    // success.
    s.FIsAuthenticationRequired = diagnostic == TSourceDiagnostic::AuthenticationRequired;
    if (!s.FIsAuthenticationRequired)
        s.FConnected = static_cast<uint8_t>(s.FConnected | csDlms);
}

std::vector<TBytes> TQxDLMSClient::GetApplicationAssociationRequest()
{
    TQxDLMSSettings& s = *FSettings;
    // GMAC and ECDSA authentication work without a password; every other level needs one.
    if (s.FAuthentication != atHighGMAC && s.FAuthentication != atHighECDSA && s.FPassword.empty())
        throw std::invalid_argument("Password is invalid.");
    s.ResetBlockIndex();

    const TQxCiphering* cipher = s.FCipher.get();
    TBytes secret;
    // For GMAC the secret is the client's own system title, or empty when there is no cipher. All
    // other levels use the password.
    if (s.FAuthentication == atHighGMAC) {
        if (cipher != nullptr)
            secret = cipher->FSystemTitle;
    } else {
        secret = s.FPassword;
    }
    const uint32_t ic = cipher != nullptr ? cipher->FInvocationCounter : 0;
    // The counter 0xFFFFFFFF is refused because incrementing it below would wrap to 0 and reuse a
    // nonce.
    if (s.FAuthentication == atHighGMAC && cipher != nullptr && ic == 0xFFFFFFFFu)
        throw std::runtime_error("Invocation counter exhausted.");
    const TBytes answer = TQxSecure::Secure(s, cipher, ic, s.FStoCChallenge, secret, THlsAnswer::Own);
    // The GMAC answer uses the counter as part of its nonce under the block cipher key; the action
    // request that carries it (ciphered when ciphering is on) must not use that nonce again.
    if (s.FAuthentication == atHighGMAC && cipher != nullptr)
        s.FCipher->FInvocationCounter = ic + 1;

    // The answer is wrapped as an encoded octet string (type, length, bytes). Passing it as bytes
    // makes Method copy it verbatim instead of encoding it again.
    TQxByteBuffer parameter(static_cast<int32_t>(answer.size() + 6));
    parameter.SetUInt8(dtOctetString);
    TQxCommon::SetObjectCount(static_cast<uint32_t>(answer.size()), parameter);
    parameter.SetArray(answer);

    // Method 1 of the LN association object is the reply to the challenge. With SN, Method
    // resolves method 8 of class 15 to 0xFA00 + 0x20 + 7*8 = 0xFA58.
    if (s.FUseLogicalNameReferencing)
        return Method(TDlmsValue(kAssociationLN), otAssociationLogicalName, 1, TDlmsValue(parameter.ToArray()),
                      dtOctetString);
    // The meter's own answer is the method's return data, so with short names this is a read with parameters.
    return Method(TDlmsValue(kAssociationSN), otAssociationShortName, 8, TDlmsValue(parameter.ToArray()),
                  dtOctetString, true);
}

void TQxDLMSClient::ParseApplicationAssociationResponse(TQxByteBuffer& data)
{
    TQxDLMSSettings& s = *FSettings;
    // Whatever the meter sent that is not an octet string counts as a wrong answer.
    TBytes received;
    // Any parse failure is turned into an empty answer, so the only error this function throws is
    // the mismatch below.
    try {
        TQxDataInfo info;
        TDlmsValue value = TQxCommon::GetData(data, info);
        if (info.FCompleate && value.Kind() == TValueKind::Bytes)
            received = value.AsBytes();
    } catch (const std::exception&) {
        received.clear();
    }

    bool equal = false;
    if (!received.empty()) {
        TBytes secret;
        uint32_t ic = 0;
        bool usable = true;
        // For GMAC the meter's answer is checked against the meter's system title. The counter
        // comes from bytes 1..4 of the answer, big-endian; for example 00 00 00 01 2C gives 300.
        if (s.FAuthentication == atHighGMAC) {
            // Security control byte, then the meter's invocation counter.
            secret = s.FSourceSystemTitle;
            // An answer too short to hold the security control byte and counter is never compared,
            // so it fails as a mismatch.
            if (received.size() < 5) {
                usable = false;
            } else {
                ic = static_cast<uint32_t>(received[1]) << 24 | static_cast<uint32_t>(received[2]) << 16 |
                     static_cast<uint32_t>(received[3]) << 8 | received[4];
            }
        } else {
            secret = s.FPassword;
        }
        if (usable) {
            const TBytes expected =
                TQxSecure::Secure(s, s.FCipher.get(), ic, s.FCtoSChallenge, secret, THlsAnswer::Peer);
            // Equal length as well as equal bytes: a shortened answer must not pass as a prefix.
            equal = SameBytes(expected, received);
        }
    }
    // A failed check clears the DLMS flag even if it had been set earlier.
    if (!equal) {
        s.FConnected = static_cast<uint8_t>(s.FConnected & ~csDlms);
        throw TQxDLMSException("Invalid password. Server to Client challenge do not match.");
    }
    s.FConnected = static_cast<uint8_t>(s.FConnected | csDlms);
}

std::vector<TBytes> TQxDLMSClient::ReleaseRequest()
{
    TQxDLMSSettings& s = *FSettings;
    if (s.FConnected == csNone)
        return {};
    // The body starts with a length byte, followed by the fields; the unprotected form is length 3
    // and the field 80 01 00 (reason normal).
    TQxByteBuffer body(64);
    // In the protected form, user information (built by TQxAPDU with the cipher) follows the
    // reason, and the length is written in front once the total size is known.
    if (FUseProtectedRelease) {
        TQxByteBuffer fields(64);
        fields.SetUInt8(0x80);  // reason: normal
        fields.SetUInt8(0x01);
        fields.SetUInt8(0x00);
        TQxAPDU::GenerateUserInformation(s, s.FCipher.get(), nullptr, fields);
        TQxAPDU::AppendLength(body, static_cast<uint32_t>(fields.Size()));
        body.SetArray(fields);
    } else {
        const uint8_t plain[] = {0x03, 0x80, 0x01, 0x00};
        body.SetArray(plain, sizeof(plain));
    }
    std::vector<TBytes> messages = s.FUseLogicalNameReferencing
                                       ? LnMessages(kReleaseRequest, 0, &body, nullptr)
                                       : SnMessages(kReleaseRequest, 0xFF, 0xFF, nullptr, &body);
    // The DLMS flag is cleared as soon as the request is built, without waiting for the meter's
    // response; the HDLC flag is kept.
    s.FConnected = static_cast<uint8_t>(s.FConnected & ~csDlms);
    return messages;
}

// ---------------------------------------------------------------------------------------------------------
// Object list

TBytes TQxDLMSClient::GetObjectsRequest()
{
    // Attribute 2 of the current association object is read. Only the first message is returned,
    // so the request is expected to fit in one frame.
    std::vector<TBytes> messages =
        FSettings->FUseLogicalNameReferencing ? Read(TDlmsValue(kAssociationLN), otAssociationLogicalName, 2)
                                              : Read(TDlmsValue(kAssociationSN), otAssociationShortName, 2);
    return messages.empty() ? TBytes() : std::move(messages.front());
}

TQxDLMSObjectCollection& TQxDLMSClient::ParseObjects(TQxByteBuffer& data, bool onlyKnownObjects,
                                                     bool ignoreInactiveObjects)
{
    // The collection is cleared before parsing, so the objects of any earlier list are lost even
    // when parsing fails.
    if (data.Size() == 0)
        throw TQxDLMSException("ParseObjects failed. Invalid parameter.");
    TQxDLMSObjectCollection& objects = *FSettings->FObjects;
    objects.Clear();
    if (FSettings->FUseLogicalNameReferencing)
        TQxObjectListParser::ParseLNObjects(data, objects, onlyKnownObjects, ignoreInactiveObjects);
    else
        TQxObjectListParser::ParseSNObjects(data, objects, onlyKnownObjects, ignoreInactiveObjects);
    // The descriptions of the OBIS table are added by the object model once it holds that table.
    return objects;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

std::vector<TBytes> TQxDLMSClient::Read(const TQxDLMSObject& object, int32_t attributeIndex)
{
    // The name that fits the referencing in use: an object from a short-name list carries both.
    const TDlmsValue name = FSettings->FUseLogicalNameReferencing ? TDlmsValue(object.GetLogicalName())
                                                                  : TDlmsValue(object.GetShortName());
    return Read(name, object.GetObjectType(), attributeIndex, nullptr);
}

std::vector<TBytes> TQxDLMSClient::Read(const TDlmsValue& name, uint16_t objectType, int32_t attributeIndex,
                                        const TQxByteBuffer* accessSelection)
{
    // Attribute indexes start at 1. An empty name is rejected for both referencing kinds before
    // any state changes.
    if (IsEmptyName(name) || attributeIndex < 1)
        throw TQxDLMSException("Invalid parameter");
    TQxDLMSSettings& s = *FSettings;
    s.ResetBlockIndex();
    // An empty selection buffer counts as no selection, so the access-selection flag stays 0.
    const bool selective = accessSelection != nullptr && accessSelection->Size() > 0;
    TQxByteBuffer data;
    if (selective)
        data.SetArray(accessSelection->GetData(), 0, accessSelection->Size());

    TQxByteBuffer descriptor(16);
    if (s.FUseLogicalNameReferencing) {
        // An LN attribute index must fit in one byte; SN indexes are limited instead by the 16-bit
        // address computed in SnAddress.
        if (attributeIndex > 0xFF)
            throw TQxDLMSException("Invalid parameter");
        descriptor.SetUInt16(objectType);
        descriptor.SetArray(LogicalNameOf(name));
        descriptor.SetUInt8(static_cast<uint8_t>(attributeIndex));
        descriptor.SetUInt8(selective ? 1 : 0);
        return LnMessages(kGetRequest, 1, &descriptor, selective ? &data : nullptr);
    }
    // Attribute k lies at the short name plus (k-1)*8, the same slot spacing that GetActionInfo
    // uses for methods.
    const uint16_t address = SnAddress(ShortNameOf(name), (static_cast<int64_t>(attributeIndex) - 1) * 8);
    descriptor.SetUInt16(address);
    // Variable-access kind: 4 parameterized access, 2 variable name.
    return SnMessages(kReadRequest, 1, selective ? 4 : 2, &descriptor, selective ? &data : nullptr);
}

std::vector<TBytes> TQxDLMSClient::ReadList(const std::vector<std::pair<const TQxDLMSObject*, int32_t>>& pairs)
{
    TQxDLMSSettings& s = *FSettings;
    if (pairs.empty())
        throw std::invalid_argument("Invalid parameter.");
    // Reading a list needs the multiple-references conformance bit granted in the AARE. Before an
    // association the negotiated conformance is 0, so this always fails.
    if ((s.FNegotiatedConformance & TConformance::MultipleReferences) == 0)
        throw std::invalid_argument("Meter does not support multiple objects reading with one request.");
    for (const auto& [object, attributeIndex] : pairs)
        if (object == nullptr || attributeIndex < 1 || attributeIndex > 0xFF)
            throw std::invalid_argument("Invalid parameter.");
    s.ResetBlockIndex();

    std::vector<TBytes> messages;
    auto append = [&messages](std::vector<TBytes> more) {
        for (TBytes& m : more)
            messages.push_back(std::move(m));
    };
    const int32_t total = static_cast<int32_t>(pairs.size());

    if (s.FUseLogicalNameReferencing) {
        // Every descriptor takes 10 bytes, the request header 12. A meter that granted a PDU size too small
        // even for one still gets one attribute per request rather than none (which would never end).
        const int32_t fit = (static_cast<int32_t>(s.FMaxPduSize) - 12) / 10;
        // For example, with FMaxPduSize 100, fit = (100-12)/10 = 8, so 8 attributes go in each
        // request. The cap of 10 applies even to large PDUs, and the floor is 1.
        const int32_t batch = std::clamp(std::min(fit, total), 1, kMaxListItems);
        TQxByteBuffer descriptor(12 + batch * 10);
        // The first request's count is the batch size, which never exceeds the total.
        TQxCommon::SetObjectCount(static_cast<uint32_t>(std::min(batch, total)), descriptor);
        for (int32_t i = 0; i < total; ++i) {
            const TQxDLMSObject& object = *pairs[static_cast<std::size_t>(i)].first;
            descriptor.SetUInt16(object.GetObjectType());
            descriptor.SetArray(TQxCommon::GetLogicalName(object.GetLogicalName()));
            descriptor.SetUInt8(static_cast<uint8_t>(pairs[static_cast<std::size_t>(i)].second));
            descriptor.SetUInt8(0);  // no access selection
            const int32_t remaining = total - (i + 1);
            // A full request is sent only when more items follow, so the last batch is always sent
            // after the loop. For example, 23 items with batch 10 are sent as 10, 10 and 3.
            if ((i + 1) % batch == 0 && remaining > 0) {
                append(LnMessages(kGetRequest, 3, &descriptor, nullptr));
                descriptor.Clear();
                // The next request's count is set right away to what is left, capped at the batch
                // size, because the count precedes the descriptors.
                TQxCommon::SetObjectCount(static_cast<uint32_t>(std::min(remaining, batch)), descriptor);
            }
        }
        append(LnMessages(kGetRequest, 3, &descriptor, nullptr));
        return messages;
    }

    // Short names: a read-request with one variable-name item per attribute. Each request carries the
    // count of the items it holds, so that a list split over several requests is read item by item.
    TQxByteBuffer descriptor(64);
    uint32_t itemsInRequest = 0;
    for (const auto& [object, attributeIndex] : pairs) {
        const uint16_t address =
            SnAddress(ShortNameOf(TDlmsValue(object->GetShortName())), (static_cast<int64_t>(attributeIndex) - 1) * 8);
        // Each SN item takes three bytes: the variable-name kind 2 and the 16-bit address.
        descriptor.SetUInt8(2);
        descriptor.SetUInt16(address);
        ++itemsInRequest;
        // The size check runs after each item is added, so a request is flushed once it reaches
        // FMaxPduSize and may end at or just above that size.
        if (descriptor.Size() >= s.FMaxPduSize) {
            append(SnMessages(kReadRequest, itemsInRequest, 0xFF, &descriptor, nullptr));
            descriptor.Clear();
            itemsInRequest = 0;
        }
    }
    if (itemsInRequest > 0)
        append(SnMessages(kReadRequest, itemsInRequest, 0xFF, &descriptor, nullptr));
    return messages;
}

std::vector<TBytes> TQxDLMSClient::ReadRowsByEntry(const TDlmsValue& profileName,
                                                   const std::vector<TQxProfileColumn>& captureObjects,
                                                   uint32_t index, uint32_t count,
                                                   const std::vector<TQxProfileColumn>& columns)
{
    FSettings->ResetBlockIndex();
    uint32_t lastEntry = 0;
    // The last entry is index + count - 1, saturated at UINT32_MAX. For example, index 1 with
    // count 10 gives 10, and count 0 leaves it at 0.
    if (count != 0)
        lastEntry = index > UINT32_MAX - (count - 1) ? UINT32_MAX : index + (count - 1);

    // Columns 1 and 0 mean all of them. With columns given the range runs from the first to the last of the
    // requested columns (positions in the capture objects, from 1).
    uint16_t fromColumn = 1;
    uint16_t toColumn = 0;
    if (!columns.empty()) {
        if (captureObjects.empty())
            throw std::runtime_error("Read capture objects first.");
        // first starts at the column count and last at 1, so the minimum and maximum over the
        // requested columns narrow them. Columns at positions 3 and 7 give the range 3..7, which
        // also includes the columns between.
        std::size_t first = captureObjects.size();
        std::size_t last = 1;
        for (const TQxProfileColumn& column : columns) {
            std::size_t position = 0;
            for (std::size_t i = 0; i < captureObjects.size(); ++i) {
                const TQxProfileColumn& c = captureObjects[i];
                // A column matches only when class, logical name, attribute and data index are all
                // equal; the first match wins.
                if (c.FClassId == column.FClassId && c.FLogicalName == column.FLogicalName &&
                    c.FAttributeIndex == column.FAttributeIndex && c.FDataIndex == column.FDataIndex) {
                    position = i + 1;
                    break;
                }
            }
            if (position == 0)
                throw std::runtime_error("Invalid column: " + column.FLogicalName);
            first = std::min(first, position);
            last = std::max(last, position);
        }
        if (last > 0xFFFF)
            throw std::runtime_error("Invalid column: " + columns.back().FLogicalName);
        fromColumn = static_cast<uint16_t>(first);
        toColumn = static_cast<uint16_t>(last);
    }

    // The selection is access selector 2 followed by a structure of four values: first entry, last
    // entry, first column, last column. It is passed to Read as access selection for attribute 2
    // of the profile.
    TQxByteBuffer selection(19);
    selection.SetUInt8(2);  // entry descriptor
    selection.SetUInt8(dtStructure);
    selection.SetUInt8(4);
    selection.SetUInt8(dtDoubleLongUnsigned);
    selection.SetUInt32(index);
    selection.SetUInt8(dtDoubleLongUnsigned);
    selection.SetUInt32(lastEntry);
    selection.SetUInt8(dtLongUnsigned);
    selection.SetUInt16(fromColumn);
    selection.SetUInt8(dtLongUnsigned);
    selection.SetUInt16(toColumn);
    return Read(profileName, otProfileGeneric, 2, &selection);
}

// Offsets of the first method from an object's short name, and method counts, of the classes with methods.
void TQxDLMSClient::GetActionInfo(uint16_t objectType, int32_t& offset, int32_t& count)
{
    // Only these classes have SN methods. For any other class the count is 0, so Method rejects
    // every SN method index for it.
    switch (objectType) {
    case otRegister: offset = 0x28; count = 1; break;
    case otExtendedRegister: offset = 0x38; count = 1; break;
    case otDemandRegister: offset = 0x48; count = 2; break;
    case otRegisterActivation: offset = 0x30; count = 3; break;
    case otProfileGeneric: offset = 0x58; count = 4; break;
    case otClock: offset = 0x60; count = 6; break;
    case otScriptTable: offset = 0x20; count = 1; break;
    case otSchedule: offset = 0x20; count = 3; break;
    case otSpecialDaysTable: offset = 0x10; count = 2; break;
    case otAssociationShortName: offset = 0x20; count = 8; break;
    case otImageTransfer: offset = 0x40; count = 4; break;
    case otActivityCalendar: offset = 0x50; count = 1; break;
    case otDisconnectControl: offset = 0x20; count = 2; break;
    default: offset = 0; count = 0; break;
    }
}

std::vector<TBytes> TQxDLMSClient::Method(const TDlmsValue& name, uint16_t objectType, int32_t methodIndex,
                                          const TDlmsValue& value, TDataType dataType, bool returnsData)
{
    if (IsEmptyName(name) || methodIndex < 1 || methodIndex > 0xFF)
        throw std::invalid_argument("Invalid parameter");
    TQxDLMSSettings& s = *FSettings;
    s.ResetBlockIndex();
    // When no type is given, the type is taken from the value. A byte value is still copied
    // verbatim below, as already-encoded data.
    if (dataType == dtNullData && !value.IsEmpty())
        dataType = TQxCommon::GetDLMSDataType(value);

    TQxByteBuffer data;
    if (value.Kind() == TValueKind::Bytes)
        data.SetArray(value.AsBytes());
    else if (dataType != dtNullData)
        TQxCommon::SetData(data, dataType, value);
    const bool withData = dataType != dtNullData;

    TQxByteBuffer descriptor(16);
    if (s.FUseLogicalNameReferencing) {
        if (name.Kind() != TValueKind::String)
            throw std::invalid_argument("Invalid parameter");
        descriptor.SetUInt16(objectType);
        descriptor.SetArray(TQxCommon::GetLogicalName(name.AsString()));
        descriptor.SetUInt8(static_cast<uint8_t>(methodIndex));
        descriptor.SetUInt8(withData ? 1 : 0);
        // The data is attached only when it is non-empty, but the descriptor flag depends only on
        // whether a type is set.
        return LnMessages(kMethodRequest, 1, &descriptor, data.Size() > 0 ? &data : nullptr);
    }
    int32_t offset = 0, count = 0;
    GetActionInfo(objectType, offset, count);
    // The index is checked against the method count of the class. The SN address is the short name
    // plus the class offset plus (index-1)*8, limited to 16 bits.
    if (methodIndex > count)
        throw std::invalid_argument("methodIndex");
    if (!name.IsInteger() || name.AsInt64() <= 0 || name.AsInt64() > 0xFFFF)
        throw std::invalid_argument("Invalid parameter");
    const int64_t address = name.AsInt64() + offset + (static_cast<int64_t>(methodIndex) - 1) * 8;
    if (address > 0xFFFF)
        throw std::invalid_argument("Invalid parameter");
    descriptor.SetUInt16(static_cast<uint16_t>(address));
    if (returnsData) {
        // A write-response carries no data: a method whose return data is wanted is read with parameterized
        // access (variable-access kind 4: the method's address, selector 0, the parameter; null-data when the
        // method takes none), and the read-response's data is the method's return data.
        descriptor.SetUInt8(0);
        if (data.Size() == 0)
            data.SetUInt8(dtNullData);
        return SnMessages(kReadRequest, 1, 4, &descriptor, &data);
    }
    // The flag byte after the address is written only when there is data; a method without
    // parameters sends the bare address.
    if (withData)
        descriptor.SetUInt8(1);
    return SnMessages(kWriteRequest, 1, 2, &descriptor, data.Size() > 0 ? &data : nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Values

TDlmsValue TQxDLMSClient::UpdateValue(TQxDLMSObject& target, int32_t attributeIndex, TDlmsValue value)
{
    // The attribute's wire type is recorded from the value before any conversion for display.
    if (!value.IsEmpty())
        target.SetDataType(attributeIndex, TQxCommon::GetDLMSDataType(value));
    if (value.Kind() == TValueKind::Bytes) {
        // Bytes are converted to the attribute's display type when one is set; otherwise they are
        // stored as received.
        TDataType display = target.GetUIDataType(attributeIndex);
        if (display != dtNullData) {
            // Five bytes cannot be a date-time: such a meter sends the date alone.
            if (display == dtDateTime && value.AsBytes().size() == 5) {
                display = dtDate;
                target.SetUIDataType(attributeIndex, dtDate);
            }
            value = ChangeType(value.AsBytes(), display);
        }
    }
    // The value is stored through the object's own SetValue. The result is read back from
    // GetValues, so it reflects what the object kept, or an empty value when the index is out of
    // range.
    TValueEventArgs e(&target, attributeIndex, std::move(value), FSettings.get());
    target.SetValue(e);
    const std::vector<TDlmsValue> values = target.GetValues();
    if (attributeIndex < 1 || static_cast<std::size_t>(attributeIndex) > values.size())
        return TDlmsValue();
    return values[static_cast<std::size_t>(attributeIndex) - 1];
}

TDlmsValue TQxDLMSClient::ChangeType(const TBytes& bytes, TDataType type)
{
    return TQxCommon::ChangeType(bytes, type);
}

// ---------------------------------------------------------------------------------------------------------
// Receiving

bool TQxDLMSClient::GetData(TQxByteBuffer& received, TQxReplyData& reply, TQxReplyData* notify)
{
    // Parsing is left entirely to TQxDLMS, which works on the same settings object that the
    // requests were built from.
    return TQxDLMS::GetData(*FSettings, received, reply, notify);
}

std::vector<TBytes> TQxDLMSClient::ReceiverReady(uint8_t requestTypes)
{
    return TQxDLMS::ReceiverReady(*FSettings, requestTypes);
}

int32_t TQxDLMSClient::GetServerAddress(int32_t logical, int32_t physical, int32_t addressSize)
{
    if (logical < 0 || physical < 0)
        throw std::invalid_argument("Invalid logical or physical address.");
    // Addresses below 0x80 fit the 1-byte form when addressSize is under 4: logical 1, physical 17
    // give 17 + 1*0x80 = 145. Otherwise the 14-bit form is used, which gives 17 + 0x4000 = 16401
    // for the same values.
    if (addressSize < 4 && logical < 0x80 && physical < 0x80)
        return physical + logical * 0x80;
    if (logical < 0x4000 && physical < 0x4000)
        return physical + logical * 0x4000;
    throw std::invalid_argument("Invalid logical or physical address.");
}

}  // namespace dlms
