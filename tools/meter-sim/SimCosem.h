// The meter's application layer: one association between a client and a logical device. It takes one
// request APDU (after the link layer has removed its framing) and gives the meter's answer APDU.
//
//   AARQ (60)            -> AARE (61): application context, mechanism, password or challenges, initiate
//   RLRQ (62)            -> RLRE (63)
//   get (C0)             -> get-response (C4): normal, with list, next block; blocks when the answer
//                           exceeds the client's maximum PDU size
//   set (C1)             -> set-response (C5): normal, with first data block, with data block, with list
//   action (C3)          -> action-response (C7): normal
//   read (05), write (06) (short names) -> read-response (0C), write-response (0D)
//   glo-, ded- and general-glo/ded-ciphered forms of the above -> answers in the same form and level
//   anything else        -> exception-response (D8)
//
// Every field of a request is bounds-checked; a malformed request gets an exception-response (or the
// data-access-result of the item that was malformed), never a crash.
#pragma once

#include <cstdint>
#include <string>

#include "tools/meter-sim/SimModel.h"

namespace metersim {

// Conformance bits (bit k is flag 1 << k; on the wire octet k / 8 holds it at mask 0x80 >> k % 8).
constexpr uint32_t kConfGeneralProtection = 1u << 1;
constexpr uint32_t kConfRead = 1u << 3;
constexpr uint32_t kConfWrite = 1u << 4;
constexpr uint32_t kConfUnconfirmedWrite = 1u << 5;
constexpr uint32_t kConfBlockGet = 1u << 11;
constexpr uint32_t kConfBlockSet = 1u << 12;
constexpr uint32_t kConfBlockAction = 1u << 13;
constexpr uint32_t kConfMultipleReferences = 1u << 14;
constexpr uint32_t kConfParameterizedAccess = 1u << 18;
constexpr uint32_t kConfGet = 1u << 19;
constexpr uint32_t kConfSet = 1u << 20;
constexpr uint32_t kConfSelectiveAccess = 1u << 21;
constexpr uint32_t kConfAction = 1u << 23;
// What the meter offers: only services it serves. Actions are answered only in their normal form (no
// block transfer with action), and there is no unconfirmed write.
constexpr uint32_t kConformanceLN = kConfGeneralProtection | kConfBlockGet | kConfBlockSet | kConfMultipleReferences |
                                    kConfGet | kConfSet | kConfSelectiveAccess | kConfAction;
constexpr uint32_t kConformanceSN = kConfGeneralProtection | kConfRead | kConfWrite | kConfBlockGet |
                                    kConfMultipleReferences | kConfParameterizedAccess;

class TSimAssociation {
public:
    TSimAssociation(TSimMeter& meter, TSimDevice& device, const TSimClient& client);

    // The answer to one request APDU; empty when the meter stays silent.
    TBytes Handle(const TBytes& apdu);
    // An exception-response (state error, service error), as the fault injector and the link layer send it.
    static TBytes ExceptionResponse(uint8_t stateError, uint8_t serviceError);

    bool Associated() const { return FState != TState::Idle; }
    bool Authenticated() const { return FState == TState::Associated; }
    void Release();
    const TSimAccess& Access() const { return FAccess; }
    uint16_t ClientAddress() const { return FClient.FAddress; }

private:
    enum class TState { Idle, Pending, Associated };
    struct TLongGet {
        bool FActive = false;
        TBytes FData;
        std::size_t FOffset = 0;
        uint32_t FBlock = 0;
        std::size_t FLastOffset = 0;  // where the last block sent began (to send it again)
        bool FShortNames = false;
    };
    struct TLongSet {
        bool FActive = false;
        TBytes FDescriptor;  // class, logical name, attribute
        TBytes FData;
        uint32_t FBlock = 0;
    };
    struct TProtection {
        uint8_t FForm = 0;  // 0 plain, 1 glo, 2 ded, 3 general-glo, 4 general-ded
        uint8_t FSecurity = 0;
    };

    TBytes HandleAarq(const TBytes& apdu);
    TBytes Aare(uint8_t result, uint8_t diagnostic, const TBytes& userInformation, bool withTitle) const;
    TBytes HandlePlain(const TBytes& apdu);
    TBytes HandleGet(TQxByteBuffer& in);
    TBytes HandleSet(TQxByteBuffer& in);
    TBytes HandleAction(TQxByteBuffer& in);
    TBytes HandleRead(TQxByteBuffer& in);
    TBytes HandleWrite(TQxByteBuffer& in);
    TBytes NextGetBlock(uint8_t invokeId);
    // Answer budget: the largest APDU the client accepts, less what protection adds.
    std::size_t Budget() const;
    // One attribute into out (data) or a data-access-result.
    uint8_t GetAttribute(uint16_t classId, const uint8_t* ln, int attribute, uint8_t selector, const TBytes& params,
                         TQxByteBuffer& out);
    uint8_t SetAttribute(uint16_t classId, const uint8_t* ln, int attribute, const TBytes& value);
    uint8_t Invoke(TSimObject* object, int method, const TBytes& params, TQxByteBuffer& ret);
    uint8_t ReplyToHls(const TBytes& params, TQxByteBuffer& ret);
    TBytes HlsAnswer(const TBytes& challenge, bool ownAnswer, uint32_t ic) const;
    // Protection of requests and answers.
    bool Unprotect(const TBytes& apdu, TBytes& plain, TProtection& protection, TBytes& refusal);
    TBytes Protect(const TBytes& plain, const TProtection& protection);

    TSimMeter& FMeter;
    TSimDevice& FDevice;
    const TSimClient& FClient;
    TState FState = TState::Idle;
    TSimAccess FAccess;
    bool FCipheredContext = false;
    TBytes FClientTitle;
    TBytes FDedicatedKey;
    TBytes FCtoS;  // client-to-server challenge
    TBytes FStoC;  // server-to-client challenge
    TLongGet FLongGet;
    TLongSet FLongSet;
    TProtection FCurrent;  // protection of the request being answered
};

}  // namespace metersim
