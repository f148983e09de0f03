// Fuzz target: the A-XDR decoder on arbitrary bytes. A value that decodes whole is encoded again
// and decoded once more; an array cut off is resumed with the rest of the bytes, as block transfer
// does, and must give the elements of one decoding over all the bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDataInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Byte 0 says how many bytes arrive first; the rest is appended for the resumed call.
    const size_t first = 1 + (size > 1 ? data[0] % size : 0);
    dlms::TQxByteBuffer buffer(data + 1, first - 1);
    dlms::TQxDataInfo info;
    dlms::TDlmsValue value;
    try {
        dlms::TQxCommon::GetData(buffer, info, value);
        // An array that stopped after at least one whole element is resumed after it; one that stopped
        // before any is left at its tag, to be decoded again from there.
        if (!info.FCompleate && info.FType == dlms::dtArray && info.FCount > 0 && buffer.Position() > 0) {
            // Continue the array where it stopped, with every byte now present.
            buffer.SetArray(data + first, size - first);
            dlms::TQxDataInfo more;
            more.FType = dlms::dtArray;
            more.FCount = info.FCount;
            more.FIndex = info.FIndex;
            dlms::TDlmsValue rest;
            dlms::TQxCommon::GetData(buffer, more, rest);
            // Resuming loses and repeats nothing: the elements of both calls are those of one call over
            // all the bytes.
            if (more.FCompleate) {
                dlms::TQxByteBuffer whole(data + 1, size - 1);
                dlms::TQxDataInfo wholeInfo;
                dlms::TDlmsValue all;
                dlms::TQxCommon::GetData(whole, wholeInfo, all);
                dlms::TDlmsValue::TArray joined = value.AsArray();
                for (const auto& v : rest.AsArray()) joined.push_back(v);
                // Compared as text: a NaN real never equals itself.
                if (!wholeInfo.FCompleate || all.ToString() != dlms::TDlmsValue(std::move(joined)).ToString())
                    __builtin_trap();
            }
        } else if (info.FCompleate) {
            dlms::TQxByteBuffer again;
            dlms::TQxCommon::SetData(again, dlms::TQxCommon::GetDLMSDataType(value), value);
            dlms::TQxDataInfo info2;
            dlms::TDlmsValue value2;
            dlms::TQxCommon::GetData(again, info2, value2);
        }
    } catch (const std::exception&) {
        // Unknown tags, bad counts and values that have no tag of their own are refused.
    }
    return 0;
}
