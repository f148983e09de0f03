// Fuzz target: the receive path of the frame finder (HDLC and wrapper) on arbitrary bytes, delivered
// in two parts so that "need more data" and resumption are exercised as well.
//
// The frame check sequence's folding is checked against the byte table on the same bytes.
//
// Input layout: byte 0 picks the link (bit 0: HDLC or wrapper) and byte 1 where the bytes are cut in
// two deliveries; the rest is what arrives from the meter.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxFCS16.h"
#include "dlms/QxReplyData.h"

namespace {

// Receives everything that is in `received`; a frame that is not complete waits for more bytes.
void Drain(dlms::TQxDLMSSettings& settings, dlms::TQxByteBuffer& received, dlms::TQxReplyData& reply,
           dlms::TQxReplyData& notify) {
    // Every frame taken moves the position; a call that moves nothing waits for more bytes.
    for (int guard = 0; guard < 100000 && received.Available() > 0; ++guard) {
        const int32_t before = received.Position();
        try {
            dlms::TQxDLMS::GetData(settings, received, reply, &notify);
            if (!reply.IsMoreData()) reply.Clear();
        } catch (const std::exception&) {
            // Wrong checksums and bad PDUs are refused with the engine's errors; a new reply starts.
            reply.Clear();
        }
        notify.Clear();
        if (received.Position() == before) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The folded frame check sequence equals the byte-wise one on any bytes, whole and split.
    if (dlms::TQxFCS16::Raw(data, size) != dlms::TQxFCS16::ByteWise(data, size)) __builtin_trap();
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    if (static_cast<uint16_t>(~dlms::TQxFCS16::Update(dlms::TQxFCS16::Update(0xFFFF, data, split), data + split,
                                                      size - split)) != dlms::TQxFCS16::ByteWise(data, size))
        __builtin_trap();
    if (size < 2) return 0;
    dlms::TQxDLMSSettings settings;
    settings.FClientAddress = 16;
    settings.FServerAddress = 1;
    settings.FServerAddressSize = 1;
    settings.FUseLogicalNameReferencing = true;
    settings.FInterfaceType = (data[0] & 1) ? dlms::TInterfaceType::WRAPPER : dlms::TInterfaceType::HDLC;
    settings.ResetFrameSequence();
    const size_t cut = 2 + (size > 2 ? data[1] % (size - 1) : 0);

    dlms::TQxByteBuffer received;
    dlms::TQxReplyData reply, notify;
    received.SetArray(data + 2, cut - 2);
    Drain(settings, received, reply, notify);
    received.SetArray(data + cut, size - cut);
    Drain(settings, received, reply, notify);
    return 0;
}
