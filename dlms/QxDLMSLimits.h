// Negotiated HDLC link sizes of one connection.
//
// The client proposes them in the SNRM information field and takes the meter's values from the UA:
//   MaxInfoTX     largest information field the client sends in one frame   (default 128)
//   MaxInfoRX     largest information field the client accepts              (default 128)
//   WindowSizeTX  frames the client may send before waiting for an answer   (default 1)
//   WindowSizeRX  frames the meter may send before waiting                  (default 1)
//
// The values come from the meter, so they are kept as received; users of MaxInfoTX go through
// EffectiveMaxInfoTX(), which never yields a size that could not carry any information.
#pragma once

#include <cstdint>

namespace dlms {

class TQxDLMSLimits {
public:
    static constexpr uint32_t DefaultMaxInfo = 128;
    static constexpr uint32_t DefaultWindowSize = 1;
    // Smallest information field used for sending. The first frame of a request loses three bytes
    // to the LLC header, so a meter announcing 3 or less would leave room for no PDU byte at all and
    // the request could never be cut into frames. Larger values are used exactly as announced.
    static constexpr uint32_t MinMaxInfoTX = 4;

    uint32_t FMaxInfoTX = DefaultMaxInfo;
    uint32_t FMaxInfoRX = DefaultMaxInfo;
    uint32_t FWindowSizeTX = DefaultWindowSize;
    uint32_t FWindowSizeRX = DefaultWindowSize;

    uint32_t GetMaxInfoTX() const { return FMaxInfoTX; }
    void SetMaxInfoTX(uint32_t v) { FMaxInfoTX = v; }
    uint32_t GetMaxInfoRX() const { return FMaxInfoRX; }
    void SetMaxInfoRX(uint32_t v) { FMaxInfoRX = v; }
    uint32_t GetWindowSizeTX() const { return FWindowSizeTX; }
    void SetWindowSizeTX(uint32_t v) { FWindowSizeTX = v; }
    uint32_t GetWindowSizeRX() const { return FWindowSizeRX; }
    void SetWindowSizeRX(uint32_t v) { FWindowSizeRX = v; }

    // Size used for cutting requests into frames: MaxInfoTX, raised to MinMaxInfoTX when a meter
    // announced something smaller, and bounded by what an 11-bit frame length can carry.
    uint32_t EffectiveMaxInfoTX() const
    {
        uint32_t v = FMaxInfoTX < MinMaxInfoTX ? MinMaxInfoTX : FMaxInfoTX;
        return v > MaxFrameInfo ? MaxFrameInfo : v;
    }
    // 2047 (11-bit length) minus format (2), two 4-byte addresses, control, HCS and FCS (2 + 2).
    static constexpr uint32_t MaxFrameInfo = 2047 - 2 - 8 - 1 - 2 - 2;
};

}  // namespace dlms
