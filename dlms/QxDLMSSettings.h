// Connection settings shared by every layer of the protocol engine: addresses and framing, HDLC sequence
// state, negotiated sizes and conformance, invoke id, block-transfer counters, authentication material.
//
// One settings object belongs to one connection and is used by one thread at a time.
//
// HDLC sequence state: FSenderFrame and FReceiverFrame hold control bytes, not counters:
//
//   bit  7 6 5 | 4   | 3 2 1 | 0
//        N(R)  | P/F | N(S)  | 1 after an S-frame
//
// Worked example from the client's reset state (FSenderFrame 0xFE, FReceiverFrame 0x0E): the first I-frame
// sent carries control 0x10 (N(S) 0, N(R) 0, P/F), the meter answers 0x30 (N(S) 0, N(R) 1), the next
// request carries 0x32 (N(S) 1, N(R) 1), its answer 0x52, then 0x54 ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlms/QxDLMSLimits.h"

namespace dlms {

class TQxDLMSObjectCollection;
class TQxCiphering;
class TQxDLMSGateway;

// Authentication mechanism; the value is the last arc of the mechanism name sent in the AARQ.
enum TAuthentication : uint8_t {
    atNone = 0,
    atLow = 1,
    atHigh = 2,
    atHighMD5 = 3,
    atHighSHA1 = 4,
    atHighGMAC = 5,
    atHighSHA256 = 6,
    atHighECDSA = 7,
};

// Link framing. Only HDLC, WRAPPER and PDU are built and accepted; the others exist so that
// configuration values keep their numbers, and are refused where framing is chosen.
enum class TInterfaceType : uint8_t {
    HDLC = 0,
    WRAPPER = 1,
    PDU = 2,
    WirelessMBus = 3,
    HdlcWithModeE = 4,
    Plc = 5,
    PlcHdlc = 6,
    LPWAN = 7,
    WiSUN = 8,
    PlcPrime = 9,
};

enum TPriority : uint8_t { prNormal = 0, prHigh = 1 };
enum TServiceClass : uint8_t { scUnConfirmed = 0, scConfirmed = 1 };

// Link state, used as flags.
enum TConnectionState : uint8_t { csNone = 0, csHdlc = 1, csDlms = 2 };

enum class TSecuritySuite : uint8_t { AES_GCM_128 = 0 };

// What a reply still needs (flags of TQxReplyData::FMoreData and the argument of ReceiverReady).
enum TRequestTypes : uint8_t { rtNone = 0, rtDataBlock = 1, rtFrame = 2, rtGBT = 4 };

// Conformance flags: flag k has the value 2^k (24 bits).
namespace TConformance {
enum : uint32_t {
    None = 0,
    ReservedZero = 1u << 0,
    GeneralProtection = 1u << 1,
    GeneralBlockTransfer = 1u << 2,
    Read = 1u << 3,
    Write = 1u << 4,
    UnconfirmedWrite = 1u << 5,
    DeltaValueEncoding = 1u << 6,
    ReservedSeven = 1u << 7,
    Attribute0SupportedWithSet = 1u << 8,
    PriorityMgmtSupported = 1u << 9,
    Attribute0SupportedWithGet = 1u << 10,
    BlockTransferWithGetOrRead = 1u << 11,
    BlockTransferWithSetOrWrite = 1u << 12,
    BlockTransferWithAction = 1u << 13,
    MultipleReferences = 1u << 14,
    InformationReport = 1u << 15,
    DataNotification = 1u << 16,
    Access = 1u << 17,
    ParameterizedAccess = 1u << 18,
    Get = 1u << 19,
    Set = 1u << 20,
    SelectiveAccess = 1u << 21,
    EventNotification = 1u << 22,
    Action = 1u << 23,
};
}

class TQxDLMSSettings {
public:
    // Client role unless isServer; this program always plays the client.
    explicit TQxDLMSSettings(bool isServer = false);
    ~TQxDLMSSettings();
    TQxDLMSSettings(const TQxDLMSSettings&) = delete;
    TQxDLMSSettings& operator=(const TQxDLMSSettings&) = delete;

    uint8_t FSenderFrame = 0xFE;
    uint8_t FReceiverFrame = 0x0E;
    std::vector<uint8_t> FSourceSystemTitle;
    uint32_t FCount = 0;
    uint32_t FIndex = 0;
    TPriority FPriority = prHigh;
    TServiceClass FServiceClass = scConfirmed;
    // Owned; created by the object model's owner (the collection type lives in the object model).
    std::shared_ptr<TQxDLMSObjectCollection> FObjects;
    bool FUseCustomChallenge = false;
    uint8_t FInvokeID = 1;
    uint32_t FLongInvokeID = 1;
    uint32_t FProposedConformance = 0;
    uint32_t FNegotiatedConformance = 0;
    bool FIsAuthenticationRequired = false;
    TSecuritySuite FSecuritySuite = TSecuritySuite::AES_GCM_128;
    std::vector<uint8_t> FCtoSChallenge;
    std::vector<uint8_t> FStoCChallenge;
    std::vector<uint8_t> FDedicatedKey;
    TAuthentication FAuthentication = atNone;
    std::vector<uint8_t> FPassword;
    uint8_t FConnected = csNone;
    TInterfaceType FInterfaceType = TInterfaceType::HDLC;
    int32_t FClientAddress = 0;
    int32_t FServerAddress = 0;
    uint8_t FServerAddressSize = 0;
    uint8_t FDLMSVersion = 6;
    uint16_t FMaxPduSize = 0xFFFF;
    uint16_t FMaxServerPDUSize = 0xFFFF;
    bool FUseLogicalNameReferencing = false;
    bool FIsServer = false;
    TQxDLMSLimits FLimits;
    uint32_t FBlockIndex = 1;
    uint32_t FStartingBlockIndex = 1;
    TQxDLMSGateway* FGateway = nullptr; // not owned
    std::string FProtocolVersion;
    int32_t FUserId = 0;
    uint8_t FQualityOfService = 0;
    uint8_t FWindowSize = 0;
    uint8_t FBlockNumberAck = 0;
    // Owned ciphering settings; none until a secure client installs one.
    std::shared_ptr<TQxCiphering> FCipher;
    uint8_t FCommand = 0;
    uint8_t FCommandType = 1;
    bool FAutoIncreaseInvokeID = false;
    // Replies must carry the invoke id of the request sent even without FAutoIncreaseInvokeID: a reader
    // that retires the id of a request left unanswered tells a late answer to it from the current one.
    bool FVerifyInvokeID = false;

    // Conformance proposed by default: logical names 0xBA7800, short names 0x04C038.
    static uint32_t GetInitialConformance(bool useLogicalNameReferencing);

    // --- accessors ---
    TAuthentication GetAuthentication() const { return FAuthentication; }
    void SetAuthentication(TAuthentication v) { FAuthentication = v; }
    TPriority GetPriority() const { return FPriority; }
    void SetPriority(TPriority v) { FPriority = v; }
    TServiceClass GetServiceClass() const { return FServiceClass; }
    void SetServiceClass(TServiceClass v) { FServiceClass = v; }
    uint8_t GetInvokeID() const { return FInvokeID; }
    // Raises an argument error "Invalid InvokeID." above 15.
    void SetInvokeID(uint32_t v);
    uint32_t GetLongInvokeID() const { return FLongInvokeID; }
    void SetLongInvokeID(uint32_t v) { FLongInvokeID = v; }
    TInterfaceType GetInterfaceType() const { return FInterfaceType; }
    void SetInterfaceType(TInterfaceType v) { FInterfaceType = v; }
    TQxDLMSLimits& GetLimits() { return FLimits; }
    const TQxDLMSLimits& GetLimits() const { return FLimits; }
    int32_t GetClientAddress() const { return FClientAddress; }
    void SetClientAddress(int32_t v) { FClientAddress = v; }
    int32_t GetServerAddress() const { return FServerAddress; }
    void SetServerAddress(int32_t v) { FServerAddress = v; }
    uint8_t GetServerAddressSize() const { return FServerAddressSize; }
    void SetServerAddressSize(uint8_t v) { FServerAddressSize = v; }
    bool GetAutoIncreaseInvokeID() const { return FAutoIncreaseInvokeID; }
    void SetAutoIncreaseInvokeID(bool v) { FAutoIncreaseInvokeID = v; }
    const std::vector<uint8_t>& GetSourceSystemTitle() const { return FSourceSystemTitle; }
    void SetSourceSystemTitle(std::vector<uint8_t> v) { FSourceSystemTitle = std::move(v); }
    TQxDLMSGateway* GetGateway() const { return FGateway; }
    void SetGateway(TQxDLMSGateway* v) { FGateway = v; }
    uint16_t GetMaxPduSize() const { return FMaxPduSize; }
    void SetMaxPduSize(uint16_t v) { FMaxPduSize = v; }
    uint16_t GetMaxServerPDUSize() const { return FMaxServerPDUSize; }
    void SetMaxServerPDUSize(uint16_t v) { FMaxServerPDUSize = v; }
    bool GetUseLogicalNameReferencing() const { return FUseLogicalNameReferencing; }
    // Switching to the other referencing replaces the proposed conformance with that referencing's default.
    void SetUseLogicalNameReferencing(bool v);
    const std::vector<uint8_t>& GetPassword() const { return FPassword; }
    void SetPassword(std::vector<uint8_t> v) { FPassword = std::move(v); }
    uint32_t GetProposedConformance() const { return FProposedConformance; }
    void SetProposedConformance(uint32_t v) { FProposedConformance = v; }
    uint32_t GetNegotiatedConformance() const { return FNegotiatedConformance; }
    void SetNegotiatedConformance(uint32_t v) { FNegotiatedConformance = v; }
    uint8_t GetConnected() const { return FConnected; }
    void SetConnected(uint8_t v) { FConnected = v; }
    bool GetIsServer() const { return FIsServer; }
    uint32_t GetBlockIndex() const { return FBlockIndex; }
    void SetBlockIndex(uint32_t v) { FBlockIndex = v; }
    uint32_t GetStartingBlockIndex() const { return FStartingBlockIndex; }
    void SetStartingBlockIndex(uint32_t v) { FStartingBlockIndex = v; }
    TQxCiphering* GetCipher() const { return FCipher.get(); }
    void SetCipher(std::shared_ptr<TQxCiphering> v) { FCipher = std::move(v); }
    TQxDLMSObjectCollection* GetObjects() const { return FObjects.get(); }
    void SetObjects(std::shared_ptr<TQxDLMSObjectCollection> v) { FObjects = std::move(v); }
    uint8_t GetDLMSVersion() const { return FDLMSVersion; }
    void SetDLMSVersion(uint8_t v) { FDLMSVersion = v; }

    // --- block index ---
    void ResetBlockIndex() { FBlockIndex = FStartingBlockIndex; }
    void IncreaseBlockIndex() { ++FBlockIndex; }

    // --- HDLC sequence state (see the layout at the top) ---
    // Client: sender 0xFE, receiver 0x0E. Server: 0x1E and 0xFE.
    void ResetFrameSequence();
    // N(R) + 1, P/F set, N(S) kept.
    static uint8_t IncreaseReceiverSequence(uint8_t value);
    // N(S) + 1, bit 0 cleared, N(R) and P/F kept.
    static uint8_t IncreaseSendSequence(uint8_t value);
    // Whether a received control byte is the frame expected next; updates FReceiverFrame.
    bool CheckFrame(uint8_t frame);
    // Control byte of the next I-frame; first = the first frame of a PDU (also acknowledges the last reply).
    uint8_t NextSend(bool first);
    // Control byte of an RR frame; records it as sent.
    uint8_t ReceiverReady();
};

}  // namespace dlms
