/*
 * Implements the role-dependent defaults of the settings and the arithmetic on HDLC control bytes.
 * The constructor starts from the short-name default conformance and the role's reset sequence
 * bytes. CheckFrame advances FReceiverFrame for each received control byte, while NextSend and
 * ReceiverReady advance FSenderFrame, so each must be called once per frame actually received or
 * sent.
 */
#include "dlms/QxDLMSSettings.h"

#include <stdexcept>

namespace dlms {

TQxDLMSSettings::TQxDLMSSettings(bool isServer) : FIsServer(isServer)
{
    FProposedConformance = GetInitialConformance(false);
    ResetFrameSequence();
}

TQxDLMSSettings::~TQxDLMSSettings() = default;

uint32_t TQxDLMSSettings::GetInitialConformance(bool useLogicalNameReferencing)
{
    using namespace TConformance;
    if (useLogicalNameReferencing)
        return BlockTransferWithGetOrRead | BlockTransferWithSetOrWrite | BlockTransferWithAction |
               MultipleReferences | Access | Get | Set | SelectiveAccess | Action;
    return Read | Write | UnconfirmedWrite | MultipleReferences | InformationReport | ParameterizedAccess;
}

void TQxDLMSSettings::SetInvokeID(uint32_t v)
{
    // The invoke id fills only the low four bits of the byte built by GetInvokeIDPriority, so 0 to
    // 15 is the whole range.
    if (v > 15)
        throw std::invalid_argument("Invalid InvokeID.");
    FInvokeID = static_cast<uint8_t>(v);
}

void TQxDLMSSettings::SetUseLogicalNameReferencing(bool v)
{
    if (FUseLogicalNameReferencing != v) {
        FUseLogicalNameReferencing = v;
        FProposedConformance = GetInitialConformance(v);
    }
}

void TQxDLMSSettings::ResetFrameSequence()
{
    if (FIsServer) {
        FSenderFrame = 0x1E;
        FReceiverFrame = 0xFE;
    } else {
        FSenderFrame = 0xFE;
        FReceiverFrame = 0x0E;
    }
}

uint8_t TQxDLMSSettings::IncreaseReceiverSequence(uint8_t value)
{
    // Example: 0x10 gives 0x30|0x10|0x00 = 0x30; 0xF0 gives 0x10, because the cast wraps N(R) from
    // 7 to 0.
    return static_cast<uint8_t>((value + 0x20) | 0x10 | (value & 0x0E));
}

uint8_t TQxDLMSSettings::IncreaseSendSequence(uint8_t value)
{
    // Example: 0x10 gives 0x12; 0x1E gives 0x10, as N(S) wraps from 7 to 0.
    return static_cast<uint8_t>((value & 0xF0) | ((value + 2) & 0x0E));
}

bool TQxDLMSSettings::CheckFrame(uint8_t frame)
{
    if (frame == 0x13) // UI
        return true;
    if ((frame & 3) == 3) { // U-frame
        if (frame == 0x73 || frame == 0x93)
            ResetFrameSequence();
        return true;
    }
    if (frame & 1) { // S-frame
        FReceiverFrame = IncreaseReceiverSequence(FReceiverFrame);
        return true;
    }
    // Bit 0 of FSenderFrame is set only by ReceiverReady, so after an RR only N(S) is expected to
    // advance.
    if (FSenderFrame & 1) { // I-frame after our RR
        const uint8_t expected = IncreaseSendSequence(FReceiverFrame);
        if (frame == expected) {
            FReceiverFrame = frame;
            return true;
        }
        return false;
    }
    // From the client reset 0x0E: IncreaseSendSequence gives 0x00, then IncreaseReceiverSequence
    // gives 0x30, the meter's first answer.
    const uint8_t expected = IncreaseReceiverSequence(IncreaseSendSequence(FReceiverFrame));
    if (frame == expected) {
        FReceiverFrame = frame;
        return true;
    }
    // The same frame without P/F is also accepted, but then only N(S) is recorded as advanced.
    if (frame == static_cast<uint8_t>(expected & ~0x10)) {
        FReceiverFrame = IncreaseSendSequence(FReceiverFrame);
        return true;
    }
    return false;
}

uint8_t TQxDLMSSettings::NextSend(bool first)
{
    // From the client reset 0xFE: IncreaseSendSequence gives 0xF0, and IncreaseReceiverSequence
    // wraps that to 0x10, the first request's control byte.
    if (first)
        FSenderFrame = IncreaseReceiverSequence(IncreaseSendSequence(FSenderFrame));
    else
        FSenderFrame = IncreaseSendSequence(FSenderFrame);
    return FSenderFrame;
}

uint8_t TQxDLMSSettings::ReceiverReady()
{
    // Bit 0 marks the RR for CheckFrame; the returned byte keeps N(R), P/F and bit 0 but clears
    // N(S).
    FSenderFrame = static_cast<uint8_t>(IncreaseReceiverSequence(FSenderFrame) | 1);
    return static_cast<uint8_t>(FSenderFrame & 0xF1);
}

}  // namespace dlms
