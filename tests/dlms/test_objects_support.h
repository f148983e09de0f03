// Helpers shared by the object-model tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDataInfo.h"

namespace objtest {

inline dlms::TBytes Hex(const std::string& hex) { return dlms::TQxByteBuffer::HexToBytes(hex); }

// Decodes one whole A-XDR value.
inline dlms::TDlmsValue Decode(const std::string& hex) {
    dlms::TQxByteBuffer buffer(Hex(hex));
    dlms::TQxDataInfo info;
    dlms::TDlmsValue value;
    dlms::TQxCommon::GetData(buffer, info, value);
    EXPECT_TRUE(info.FCompleate) << hex;
    return value;
}

// Runs f and returns the message of the std::exception it raised ("" when none).
template <typename F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace objtest
