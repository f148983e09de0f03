// One connection's link layer, free of I/O: bytes from the client go in, what the meter sends comes out.
//
//   wrapper:  00 01 | client wPort | logical device wPort | length | APDU      (one association per port pair)
//   HDLC:     7E | A0+len | server address (1, 2, 4 bytes) | client address | control | HCS | info | FCS | 7E
//             SNRM/UA with negotiated information field lengths, I-frames with N(S)/N(R), segmentation both
//             ways (RR asks for the next segment), DISC/UA, DM when not connected, FRMR for frames it cannot
//             accept; one link and association per (logical device, physical address, client)
//   serial:   HDLC after the IEC 62056-21 opening when asked for: "/?!" CR LF -> identification
//             "/SSS5\2name" CR LF; ACK 2 Z 2 CR LF -> the baud rate Z, then HDLC
//
// A frame with a wrong check sequence or for another station is ignored (silence).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tools/meter-sim/SimCosem.h"
#include "tools/meter-sim/SimFaults.h"
#include "tools/meter-sim/SimModel.h"

namespace metersim {

enum class TSimLinkKind { Wrapper, Hdlc, Serial };

// Something for the transport to do.
struct TSimOutput {
    TBytes FBytes;
    uint32_t FDelayMs = 0;
    uint32_t FBaud = 0;  // serial pacing of these bytes (0: no pacing)
    bool FClose = false;
};

class TSimConnection {
public:
    // trace receives one line per frame ("<hex> # c<id> rx" / "tx"); lines that are not DLMS frames are
    // comments. faults may be empty.
    TSimConnection(TSimMeter& meter, TSimLinkKind kind, const std::vector<TFaultRule>& faults, uint64_t seed,
                   uint32_t id, bool iecOpening, uint32_t baud, std::function<void(const std::string&)> trace);
    ~TSimConnection();

    void Feed(const uint8_t* data, std::size_t n, std::vector<TSimOutput>& out);
    bool Closed() const { return FClosed; }
    uint32_t Id() const { return FId; }
    // Requests answered so far (for the load figures).
    uint64_t Answered() const { return FAnswered; }

private:
    struct TLink {
        bool FConnected = false;
        uint8_t FVs = 0, FVr = 0;
        uint16_t FMaxTx = 128, FMaxRx = 128;
        TBytes FAddressBytes;  // the server address as the client wrote it (echoed as source)
        uint8_t FClientByte = 0;
        TBytes FRxSegments;
        std::vector<TBytes> FTxPending;  // information parts still to send
        std::vector<TBytes> FLastFrames; // the last frames sent, for a repeated request
        std::unique_ptr<TSimAssociation> FAssociation;
    };
    using TLinkKey = std::tuple<uint16_t, uint16_t, uint16_t>;  // logical, physical, client

    void FeedWrapper(std::vector<TSimOutput>& out);
    void FeedHdlc(std::vector<TSimOutput>& out);
    bool FeedIec(std::vector<TSimOutput>& out);
    void HandleFrame(const TBytes& frame, std::vector<TSimOutput>& out);
    TBytes BuildFrame(const TLink& link, uint8_t control, const uint8_t* info, std::size_t n, bool segmented) const;
    void SendAnswer(TLink& link, const TBytes& apdu, std::vector<TSimOutput>& out);
    void SendNextSegment(TLink& link, std::vector<TSimOutput>& out);
    // Sends frames, spoiled by the fault decision when it applies to this answer.
    void Emit(std::vector<TBytes> frames, bool isAnswer, std::vector<TSimOutput>& out, TLink* link = nullptr);
    void Trace(const TBytes& bytes, const char* direction, const char* note = nullptr);

    TSimMeter& FMeter;
    TSimLinkKind FKind;
    TSimFaults FFaults;
    uint32_t FId;
    bool FIec;
    int FIecState = 0;  // 0 waiting for sign-on, 1 waiting for the option select, 2 HDLC
    uint32_t FBaud;
    uint32_t FTargetBaud = 9600;  // the rate offered in the identification
    std::function<void(const std::string&)> FTrace;
    TBytes FIn;
    std::size_t FInPos = 0;
    bool FClosed = false;
    uint64_t FAnswered = 0;
    TFaultDecision FPending;  // the fault decided for the request being answered
    std::map<TLinkKey, TLink> FLinks;
    std::map<std::pair<uint16_t, uint16_t>, std::unique_ptr<TSimAssociation>> FWrapperAssociations;
};

// An HDLC frame as a client sends it: one-byte server and client address bytes as they go on the wire,
// the control byte and the information (none when empty). For load generators and tests.
TBytes ClientHdlcFrame(uint8_t serverAddressByte, uint8_t clientAddressByte, uint8_t control, const TBytes& info);

// Baud rate of an IEC 62056-21 baud character ('0' 300 ... '9' 115200), 0 for others; and back.
uint32_t IecBaud(char c);
char IecBaudChar(uint32_t baud);

}  // namespace metersim
