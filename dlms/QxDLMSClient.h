// TQxDLMSClient: the client side of a DLMS/COSEM conversation, as request builders and reply parsers over
// one TQxDLMSSettings. Builders return the ready-to-send messages (each one HDLC frame, wrapper packet or
// bare PDU); parsers take the data of a complete reply (TQxReplyData::FData) and update the settings or the
// object collection. The client moves no bytes itself: its owner sends and receives.
//
// A conversation over HDLC, client 16, server 1, logical names, no authentication:
//
//   SNRMRequest          7E A0 07 03 21 93 0F 01 7E              (default limits: no information field)
//   ParseUAResponse      81 80 14 05 02 00 80 06 02 00 80 07 04 00 00 00 01 08 04 00 00 00 01
//                        id 05 = the meter's largest transmit field  -> MaxInfoRX 128
//                        id 06 = the meter's largest receive field   -> MaxInfoTX 128
//                        id 07 / 08 = the meter's transmit / receive window -> WindowSizeRX / WindowSizeTX
//   AARQRequest          E6 E6 00 60 1D A1 09 06 07 60 85 74 05 08 01 01 BE 10 04 0E 01 00 00 00 06
//                        5F 1F 04 00 00 1E 5D FF FF             (in an I-frame)
//   ParseAAREResponse    61 29 ... A2 03 02 01 00 A3 05 A1 03 02 01 00 BE ...  -> association up
//   Read                 E6 E6 00 C0 01 C1 00 03 01 00 01 08 00 FF 02 00
//                                   class  logical name      attr  no access selection
//   ReadList             E6 E6 00 C0 03 C1 02 | 00 03 01 00 01 08 00 FF 02 00 | 00 08 00 00 01 00 00 FF 02 00
//                                   count     one descriptor per attribute (at most 10 per request)
//   DisconnectRequest    7E A0 07 03 21 53 03 C7 7E
//
// With high-level authentication the AARE answers result 0, diagnostic 14 (authentication required) and
// carries the meter's challenge; GetApplicationAssociationRequest then builds the action on method 1 of
// 0.0.40.0.0.255 (class 15) with the client's answer, and ParseApplicationAssociationResponse checks the
// meter's answer to the client's challenge before the association counts as up. With short names the answer
// goes out as a read with parameters of method 8 of the association 0xFA00 (address 0xFA58):
//   05 01 04 FA 58 00 09 10 <16-byte answer>     read-request, one item, parameterized access, selector 0
// and the meter's answer comes back as the read-response's data (0C 01 00 09 10 ...).
//
// Link state (settings FConnected): SNRMRequest clears it, ParseUAResponse sets csHdlc, AARQRequest clears
// csDlms, an accepted AARE (no authentication step) or a checked HLS answer sets csDlms, ReleaseRequest
// clears csDlms, DisconnectRequest clears everything.
//
// Errors: TQxDLMSException for protocol faults of the meter ("Invalid UA response.", "Invalid Exception.",
// "Invalid password. Server to Client challenge do not match.", "ParseObjects failed. Invalid parameter.",
// "Invalid parameter" from Read), std::invalid_argument for argument errors of the caller, std::runtime_error
// for "Read capture objects first." and "Invalid column: <logical name>". No message carries a password,
// key or challenge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dlms/DataType.h"
#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSettings.h"

namespace dlms {

class TQxDLMSObject;
class TQxDLMSObjectCollection;
class TQxReplyData;

// One column of a profile as a read by entry names it: the column object's class id and logical name, the
// attribute and the data index (0 = the whole attribute). The profile's capture objects are handed over in
// this form, so the read needs nothing of the profile class but its name and columns.
struct TQxProfileColumn {
    uint16_t FClassId = 0;
    std::string FLogicalName;
    int32_t FAttributeIndex = 0;
    int32_t FDataIndex = 0;
};

class TQxDLMSClient {
public:
    // Client role, client address 16, server address 1, no authentication, an empty object collection.
    TQxDLMSClient();
    virtual ~TQxDLMSClient();
    TQxDLMSClient(const TQxDLMSClient&) = delete;
    TQxDLMSClient& operator=(const TQxDLMSClient&) = delete;

    // ---------------- properties ----------------
    TQxDLMSSettings& Settings() { return *FSettings; }
    const TQxDLMSSettings& Settings() const { return *FSettings; }

    TAuthentication GetAuthentication() const { return FSettings->FAuthentication; }
    void SetAuthentication(TAuthentication v) { FSettings->FAuthentication = v; }
    TPriority GetPriority() const { return FSettings->FPriority; }
    void SetPriority(TPriority v) { FSettings->FPriority = v; }
    TServiceClass GetServiceClass() const { return FSettings->FServiceClass; }
    void SetServiceClass(TServiceClass v) { FSettings->FServiceClass = v; }
    uint8_t GetInvokeID() const { return FSettings->FInvokeID; }
    // Argument error "Invalid InvokeID." above 15.
    void SetInvokeID(uint32_t v) { FSettings->SetInvokeID(v); }
    TInterfaceType GetInterfaceType() const { return FSettings->FInterfaceType; }
    void SetInterfaceType(TInterfaceType v) { FSettings->FInterfaceType = v; }
    TQxDLMSLimits& GetLimits() { return FSettings->FLimits; }
    int32_t GetClientAddress() const { return FSettings->FClientAddress; }
    void SetClientAddress(int32_t v) { FSettings->FClientAddress = v; }
    int32_t GetServerAddress() const { return FSettings->FServerAddress; }
    void SetServerAddress(int32_t v) { FSettings->FServerAddress = v; }
    bool GetUseProtectedRelease() const { return FUseProtectedRelease; }
    void SetUseProtectedRelease(bool v) { FUseProtectedRelease = v; }
    bool GetAutoIncreaseInvokeID() const { return FSettings->FAutoIncreaseInvokeID; }
    void SetAutoIncreaseInvokeID(bool v) { FSettings->FAutoIncreaseInvokeID = v; }
    const TBytes& GetSourceSystemTitle() const { return FSettings->FSourceSystemTitle; }
    TQxDLMSGateway* GetGateway() const { return FSettings->FGateway; }
    void SetGateway(TQxDLMSGateway* v) { FSettings->FGateway = v; }
    TQxDLMSObjectCollection& GetObjects() { return *FSettings->FObjects; }
    uint16_t GetMaxReceivePDUSize() const { return FSettings->FMaxPduSize; }
    void SetMaxReceivePDUSize(uint16_t v) { FSettings->FMaxPduSize = v; }
    bool GetUseLogicalNameReferencing() const { return FSettings->FUseLogicalNameReferencing; }
    // Switching also replaces the proposed conformance with the new referencing's default.
    void SetUseLogicalNameReferencing(bool v) { FSettings->SetUseLogicalNameReferencing(v); }
    const TBytes& GetPassword() const { return FSettings->FPassword; }
    void SetPassword(TBytes v) { FSettings->FPassword = std::move(v); }
    uint32_t GetNegotiatedConformance() const { return FSettings->FNegotiatedConformance; }

    // ---------------- link ----------------
    // SNRM frame; an information field only for limits that differ from their defaults:
    //   MaxInfoRX 1024 -> information 81 80 04 06 02 04 00. Nothing for links other than HDLC.
    std::vector<TBytes> SNRMRequest();
    // The UA's information field (may be empty): the negotiated limits, then the HDLC link is up. A
    // parameter of a length other than 1, 2 or 4 raises "Invalid Exception.", an unknown parameter or a
    // field cut short "Invalid UA response."; the limits are then left as they were.
    void ParseUAResponse(TQxByteBuffer& data);
    // DISC frame on HDLC, else the release request; empty when nothing is connected. Resets the PDU size.
    TBytes DisconnectRequest();

    // ---------------- association ----------------
    std::vector<TBytes> AARQRequest();
    // The AARE at the buffer's position. Rejections raise the association exception.
    void ParseAAREResponse(TQxByteBuffer& data);
    // High-level authentication: the client's answer to the meter's challenge as an action request.
    std::vector<TBytes> GetApplicationAssociationRequest();
    // Checks the meter's answer (the action's return data, an octet string) to the client's challenge.
    void ParseApplicationAssociationResponse(TQxByteBuffer& data);
    // Release request (RLRQ); empty when nothing is connected.
    std::vector<TBytes> ReleaseRequest();

    // ---------------- object list ----------------
    // Read of the association's object list; one message.
    TBytes GetObjectsRequest();
    // Replaces the collection with the objects of the list at the buffer's position.
    TQxDLMSObjectCollection& ParseObjects(TQxByteBuffer& data, bool onlyKnownObjects,
                                          bool ignoreInactiveObjects = true);

    // ---------------- reading ----------------
    std::vector<TBytes> Read(const TQxDLMSObject& object, int32_t attributeIndex);
    // name: logical name text (logical names) or short name (short names). accessSelection: selector and
    // parameters of selective access, or null.
    std::vector<TBytes> Read(const TDlmsValue& name, uint16_t objectType, int32_t attributeIndex,
                             const TQxByteBuffer* accessSelection = nullptr);
    // Several attributes; with logical names at most 10 per request (fewer when the PDU size is small).
    std::vector<TBytes> ReadList(const std::vector<std::pair<const TQxDLMSObject*, int32_t>>& pairs);
    // Rows of a profile by entry: entries index .. index + count - 1 (count 0: up to the last), all columns
    // or the columns given. The caller empties the profile's buffer first.
    std::vector<TBytes> ReadRowsByEntry(const TDlmsValue& profileName,
                                        const std::vector<TQxProfileColumn>& captureObjects, uint32_t index,
                                        uint32_t count, const std::vector<TQxProfileColumn>& columns = {});
    // Action request. Short names: a write to the method's address, or, when the caller wants the method's
    // return data (returnsData), a read of that address with parameterized access whose read-response
    // carries the return data. Logical names ignore returnsData: the action-response carries it anyway.
    std::vector<TBytes> Method(const TDlmsValue& name, uint16_t objectType, int32_t methodIndex,
                               const TDlmsValue& value, TDataType dataType, bool returnsData = false);

    // ---------------- values ----------------
    // Stores a received value in the object and returns the object's value of that attribute.
    TDlmsValue UpdateValue(TQxDLMSObject& target, int32_t attributeIndex, TDlmsValue value);
    static TDlmsValue ChangeType(const TBytes& bytes, TDataType type);

    // ---------------- receiving ----------------
    bool GetData(TQxByteBuffer& received, TQxReplyData& reply, TQxReplyData* notify);
    std::vector<TBytes> ReceiverReady(uint8_t requestTypes);

    // Combined server address: below size 4 with both parts below 128, physical + logical * 128; else with
    // both parts below 0x4000, physical + logical * 0x4000; else "Invalid logical or physical address.".
    static int32_t GetServerAddress(int32_t logical, int32_t physical, int32_t addressSize);

    // First method's offset from the short name and method count of a class, for short-name actions; count
    // 0 for classes without methods here.
    static void GetActionInfo(uint16_t objectType, int32_t& offset, int32_t& count);

protected:
    std::unique_ptr<TQxDLMSSettings> FSettings;
    bool FUseProtectedRelease = false;

private:
    std::vector<TBytes> LnMessages(uint8_t command, uint8_t requestType, TQxByteBuffer* descriptor,
                                   TQxByteBuffer* data);
    std::vector<TBytes> SnMessages(uint8_t command, uint32_t count, uint8_t requestType,
                                   TQxByteBuffer* descriptor, TQxByteBuffer* data);
};

}  // namespace dlms
