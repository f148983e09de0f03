// The list of values parsed from received packets, with the raw packet text, and its delivery to the host
// through the call record.
//
// Raw text: the bytes of every packet parsed into the list, joined by the 8-byte separator "<{[::]}>":
//
//   AddRawText("7E A0") then AddRawText("7E B1")  ->  "7E A0" "<{[::]}>" "7E B1"
//
// Delivery writes that text into the record's Data slot as a memory block of kind 4 (allocated with
// HostMemAlloc, owned by the host afterwards) and the rows into the host's output list held by Result:
//
//   Data   : Count | Size = text length | Kind 4 | Value = block address
//   Result : Count + 1 per delivered packet | ... | Kind 1/8 (native list) or 9 (interface variable)
//
// With append, the new text goes behind the block already there, separated by "<{[::]}>" unless the block
// already ends with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/lumoParamLstAnsi.h"
#include "plugin/lumoPluginCallRec.h"

namespace lumo {

constexpr char kRawTextSeparator[] = "<{[::]}>";
constexpr size_t kRawTextSeparatorLen = 8;

// A TlumoParamsList plus the raw text of the packets parsed into it. Destroy it as itself (the base has no
// virtual destructor: its layout is shared with the host).
class TParsedDataList : public TlumoParamsList {
public:
    std::string RawText;  // raw bytes, not text: any byte value

    // Appends the separator and the bytes when RawText is not empty, else sets RawText to the bytes.
    void AddRawText(const std::string& bytes);
    void AddRawText(const void* bytes, size_t length);
    // Clears the items and RawText.
    void Clear();
};

// The list held by a call-record value slot (the 13 bytes at slotOffset within the record): kinds 1 and 8
// with a non-zero Value give a fresh wrapper around the native list; kind 9 the interface stored in the
// variable that Value addresses (with a reference added); anything else null.
TIntfRef<IlumoParamsListA> SlotList(const void* record, size_t slotOffset);

// Hands one parsed packet to the host: the raw text into Data, the items into the list in Result, and
// Result.Count + 1. Without append, the previous block and the host list are replaced. Nothing happens
// without an output list in Result. Errors raised by allocation or the host list propagate.
void DeliverParsedData(void* record, TParsedDataList& list, bool append);

// Appends the standard fields of a parsed row and returns how many were added, in this order:
// "FULL_DATA_PACKET" (when given), "DATA_PACKET" (when given), "DATE_TIME_STAMP" (now: an OLE date in
// local time), "DATA_SOURCE_ID", "DATA_SOURCE_FULL_NAME", then "CLIENTID" and "DATA_SOURCE_NAME" =
// clientName when clientID is not 0, else "DATA_SOURCE_NAME" = dataSourceName. Packets are ANSI bytes.
int32_t AddStandardFields(TlumoParamsList& list, const std::optional<std::string>& fullPacket,
                          const std::optional<std::string>& dataPacket, int32_t dataSourceID, uint32_t clientID,
                          const std::string& dataSourceName, const std::string& dataSourceFullName,
                          const std::string& clientName, double nowOleDate);
// As above with the current local time.
int32_t AddStandardFields(TlumoParamsList& list, const std::optional<std::string>& fullPacket,
                          const std::optional<std::string>& dataPacket, int32_t dataSourceID, uint32_t clientID,
                          const std::string& dataSourceName, const std::string& dataSourceFullName,
                          const std::string& clientName);

}  // namespace lumo
