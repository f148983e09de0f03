// Options dialog package: what GetOptionsDialog writes into the host's buffer.
//
// The host draws the options dialog itself from three sections: a form definition (binary form
// format), an optional extra text and a dialog script. They travel back to back behind a header of
// six little-endian u32 values:
//
//   off  width  meaning
//     0  u32    24: offset of the form definition
//     4  u32    length of the form definition
//     8  u32    offset of the extra text (24 + form length)
//    12  u32    length of the extra text
//    16  u32    offset of the dialog script (24 + form length + extra length)
//    20  u32    length of the dialog script
//    24  ...    form bytes, extra bytes, script bytes, without separators
//
// Example: form "TPF0" (4 bytes), no extra text, script "ab" (2 bytes), 30 bytes in all:
//
//   18 00 00 00 | 04 00 00 00 | 1C 00 00 00 | 00 00 00 00 | 1C 00 00 00 | 02 00 00 00 | 54 50 46 30 | 61 62
//
// Record protocol (the Result slot reports; Data carries the requested form name in, the package out):
//   Result.Kind 5, Value 1: no instance; Value 2: nothing to deliver; Value 3: the buffer is too small
//   and Result.Size holds the bytes needed. Delivered: Result.Kind 2, Size 0, Value = bytes written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/lumoPluginCallRec.h"

class TlumoPlugin;

namespace lumo {

constexpr uint32_t kDialogHeaderSize = 24;

// Sections of one package.
struct TDialogPackage {
    std::string Form;
    std::string Extra;
    std::string Script;
    uint64_t TotalSize() const { return kDialogHeaderSize + Form.size() + Extra.size() + Script.size(); }
    bool Empty() const { return Form.empty() && Extra.empty() && Script.empty(); }
    // Header and sections, as written into the host's buffer.
    std::string Serialize() const;
};

// The sections for a requested form name (any letter case). Without a name: the form named by the
// resource "FORM_NAME" with the script "FORM_DATA"; with one: that form and the script name + "_CODE".
TDialogPackage DialogPackageFor(const std::string& requestedName);

// The instance side of GetOptionsDialog: Result has been set to "no instance" by the caller.
void DeliverOptionsDialog(TlumoPlugin& plugin, TPluginCallRec* rec);

}  // namespace lumo
