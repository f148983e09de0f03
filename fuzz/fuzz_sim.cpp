// Fuzz target: the simulated meter's request parsing, from the link layer down to the services.
//
// Input layout: byte 0 picks the entry:
//   0  wrapper connection: the rest is what the client sends
//   1  HDLC connection after SNRM/UA and an accepted AARQ: the rest is what the client sends
//   2  logical-name association after an accepted AARQ: the rest is APDUs, each with a one-byte length
//   3  short-name association, as 2
//   4  an AARQ (or anything else) as the first APDU of an association
//   5  serial line with the IEC 62056-21 opening
// The meter must answer or stay silent; it must never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tools/meter-sim/SimLink.h"

namespace {

using metersim::TBytes;

const char kAarqLn[] = "601DA109060760857405080101BE10040E01000000065F1F0400001E5DFFFF";
const char kAarqSn[] = "601DA109060760857405080102BE10040E01000000065F1F04001C1B20FFFF";

metersim::TSimMeter& Meter() {
    static metersim::TManualClock clock(1767225600000LL);
    static std::unique_ptr<metersim::TSimMeter> meter = metersim::LoadMeter(metersim::DefaultMeterXml(), clock);
    return *meter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    metersim::TSimMeter& meter = Meter();
    meter.FLastClientCounter.clear();
    const uint8_t mode = data[0] % 6;
    const uint8_t* rest = data + 1;
    const std::size_t n = size - 1;
    static const std::vector<metersim::TFaultRule> noFaults;
    std::vector<metersim::TSimOutput> out;
    switch (mode) {
    case 0:
    case 1:
    case 5: {
        const auto kind = mode == 0 ? metersim::TSimLinkKind::Wrapper
                                    : mode == 1 ? metersim::TSimLinkKind::Hdlc : metersim::TSimLinkKind::Serial;
        metersim::TSimConnection c(meter, kind, noFaults, 1, 1, mode == 5, 9600, nullptr);
        if (mode == 1) {
            const TBytes snrm = metersim::ClientHdlcFrame(0x03, 0x21, 0x93, {});
            c.Feed(snrm.data(), snrm.size(), out);
            TBytes aarq{0xE6, 0xE6, 0x00};
            const TBytes body = dlms::TQxByteBuffer::HexToBytes(kAarqLn);
            aarq.insert(aarq.end(), body.begin(), body.end());
            const TBytes frame = metersim::ClientHdlcFrame(0x03, 0x21, 0x10, aarq);
            c.Feed(frame.data(), frame.size(), out);
        }
        // Two deliveries, so partial frames are kept and resumed.
        const std::size_t cut = n / 2;
        c.Feed(rest, cut, out);
        c.Feed(rest + cut, n - cut, out);
        break;
    }
    case 2:
    case 3: {
        metersim::TSimAssociation a(meter, *meter.FDevices[0], *meter.Client(17));
        TBytes aarq = dlms::TQxByteBuffer::HexToBytes(mode == 2 ? kAarqLn : kAarqSn);
        // Client 17 uses the password: add the mechanism and the value.
        const TBytes auth = dlms::TQxByteBuffer::HexToBytes("8A0207808B0760857405080201AC0A80083132333435363738");
        aarq.insert(aarq.begin() + 13, auth.begin(), auth.end());
        aarq[1] = static_cast<uint8_t>(aarq.size() - 2);
        a.Handle(aarq);
        for (std::size_t at = 0; at < n;) {
            const std::size_t len = std::min<std::size_t>(rest[at], n - at - 1);
            a.Handle(TBytes(rest + at + 1, rest + at + 1 + len));
            at += 1 + len;
        }
        break;
    }
    default: {
        metersim::TSimAssociation a(meter, *meter.FDevices[0], *meter.Client(48));
        a.Handle(TBytes(rest, rest + n));
        break;
    }
    }
    return 0;
}
