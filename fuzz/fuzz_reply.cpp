// Fuzz target: reply decoding (get, set, action, read and write responses, exception and
// confirmed-service-error PDUs, notifications, general block transfer) on arbitrary PDUs.
//
// Input layout: byte 0 = flags (bit 0 logical-name referencing, bit 1 invoke-id check, bit 2 the
// last request was a get-request with list); then PDUs separated by the byte sequence FF FE FD, fed
// one after another into the same reply record as the blocks of one transfer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxReplyData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    dlms::TQxDLMSSettings settings;
    settings.FClientAddress = 16;
    settings.FServerAddress = 1;
    settings.FInterfaceType = dlms::TInterfaceType::PDU;
    settings.FUseLogicalNameReferencing = (data[0] & 1) != 0;
    settings.FAutoIncreaseInvokeID = (data[0] & 2) != 0;
    if (data[0] & 4) {
        settings.FCommand = 0xC0;
        settings.FCommandType = 3;
    }
    dlms::TQxReplyData reply;
    static const uint8_t kSeparator[] = {0xFF, 0xFE, 0xFD};
    size_t at = 1;
    for (int part = 0; at < size && part < 64; ++part) {
        size_t end = at;
        while (end < size && !(end + 3 <= size && std::memcmp(data + end, kSeparator, 3) == 0)) ++end;
        try {
            reply.FData.SetArray(data + at, end - at);
            dlms::TQxDLMS::GetPdu(settings, reply);
            if (!reply.IsMoreData()) reply.Clear();
        } catch (const std::exception&) {
            reply.Clear();
        }
        at = end + 3;
    }
    return 0;
}
