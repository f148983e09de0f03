// Parsed-data list with raw packet text, and its delivery into the call record.
#include "plugin/lumoParamLstAnsi_Parsed.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/HostMemory.h"

namespace lumo {

void TParsedDataList::AddRawText(const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    if (RawText.empty()) {
        RawText.assign(p, length);
        return;
    }
    RawText.reserve(RawText.size() + kRawTextSeparatorLen + length);
    RawText.append(kRawTextSeparator, kRawTextSeparatorLen);
    RawText.append(p, length);
}

void TParsedDataList::AddRawText(const std::string& bytes) { AddRawText(bytes.data(), bytes.size()); }

void TParsedDataList::Clear() {
    TlumoParamsList::Clear();
    RawText.clear();
}

namespace {

template <class T>
T SlotGet(const void* record, size_t slot, size_t field) {
    return RecGet<T>(record, slot + field);
}

template <class T>
void SlotSet(void* record, size_t slot, size_t field, T v) {
    RecSet<T>(record, slot + field, v);
}

// Writes the raw text into the Data slot as a host memory block. Appending grows the block geometrically
// (the slot's Size stays the exact text length, the block may be larger), so many packets delivered in one
// call do not copy the growing text again each time.
void DeliverRawText(void* record, const std::string& text, bool append) {
    const uint8_t kind = SlotGet<uint8_t>(record, rec::Data, rec::SlotKind);
    const int32_t oldSize = SlotGet<int32_t>(record, rec::Data, rec::SlotSize);
    auto* oldBlock = reinterpret_cast<uint8_t*>(SlotGet<uint32_t>(record, rec::Data, rec::SlotValue));
    const uint64_t len = text.size();

    // A slot of this kind that does not hold a live block of ours (a host's own buffer, a block already
    // freed) counts as no block: it is neither read nor freed, and a new block takes its place.
    if (kind == kindBlock && oldSize > 0 && oldBlock && HostMemIsBlock(oldBlock)) {
        // A size beyond the block is not trusted.
        const uint64_t old = static_cast<uint64_t>(oldSize);
        const uint64_t capacity = HostMemSize(oldBlock);
        if (old > capacity) throw std::length_error("Output block is smaller than its size");
        uint64_t newSize = len;
        uint64_t keep = 0, sep = 0;
        if (append) {
            // Every packet after the first is preceded by the separator, whatever the size of the block so
            // far, unless the block already ends with it.
            const bool endsWithSep =
                old >= kRawTextSeparatorLen &&
                std::memcmp(oldBlock + old - kRawTextSeparatorLen, kRawTextSeparator, kRawTextSeparatorLen) == 0;
            keep = old;
            sep = endsWithSep ? 0 : kRawTextSeparatorLen;
            newSize = old + sep + len;
        }
        if (newSize > PLAT_HOSTMEM_MAX_SIZE) throw std::bad_alloc();
        uint8_t* block = oldBlock;
        if (newSize > capacity) {
            uint64_t alloc = newSize;
            if (append) alloc = std::min<uint64_t>(std::max<uint64_t>(newSize, capacity * 2), PLAT_HOSTMEM_MAX_SIZE);
            block = static_cast<uint8_t*>(HostMemAlloc(static_cast<uint32_t>(alloc)));
            if (!block) throw std::bad_alloc();
            std::memcpy(block, oldBlock, keep);
            HostMemFree(oldBlock);
        }
        std::memcpy(block + keep, kRawTextSeparator, sep);
        std::memcpy(block + keep + sep, text.data(), len);
        SlotSet<uint32_t>(record, rec::Data, rec::SlotValue, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)));
        SlotSet<int32_t>(record, rec::Data, rec::SlotSize, static_cast<int32_t>(newSize));
        return;
    }
    if (len > PLAT_HOSTMEM_MAX_SIZE) throw std::bad_alloc();
    auto* block = static_cast<uint8_t*>(HostMemAlloc(static_cast<uint32_t>(len)));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, text.data(), len);
    SlotSet<uint8_t>(record, rec::Data, rec::SlotKind, kindBlock);
    SlotSet<uint32_t>(record, rec::Data, rec::SlotValue, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)));
    SlotSet<int32_t>(record, rec::Data, rec::SlotSize, static_cast<int32_t>(len));
}

void Check(HRESULT hr, const char* what) {
    if (hr != plat::S_OK) throw std::runtime_error(std::string("Host list refused ") + what);
}

// Copies the items one by one through the host's interface: Add(name, value), then key, kind and state.
// Names go out as UTF-16 through the wide interface and as ANSI through the narrow one.
template <class TList, class TItem, class TName>
void CopyThrough(TList* host, const TlumoParamsList& list, TName toHostName) {
    for (int32_t i = 0; i < list.GetCount(); ++i) {
        const TlumoParamsListItem& src = *list.GetItem(i);
        const auto name = toHostName(src.Name);
        plat::VARIANT v;
        VariantToInterface(src.Value, &v);
        TIntfRef<TItem> item;
        HRESULT hr = host->Add(name.c_str(), &v, item.out());
        ::VariantClear(&v);
        Check(hr, "Add");
        if (!item) continue;
        item->SetKeyUTF8(src.Key.c_str());
        item->SetKind(src.Kind);
        item->SetState(src.State);
    }
}

void CopyThroughW(IlumoParamsListW* host, const TlumoParamsList& list) {
    CopyThrough<IlumoParamsListW, IlumoParamsListItemW>(
        host, list, [](const std::string& n) { return plat::Utf8ToUtf16(n); });
}

void CopyThroughA(IlumoParamsListA* host, const TlumoParamsList& list) {
    CopyThrough<IlumoParamsListA, IlumoParamsListItemA>(
        host, list, [](const std::string& n) { return plat::Utf8ToAnsi(n); });
}

}  // namespace

TIntfRef<IlumoParamsListA> SlotList(const void* record, size_t slotOffset) {
    const uint8_t kind = SlotGet<uint8_t>(record, slotOffset, rec::SlotKind);
    const uint32_t value = SlotGet<uint32_t>(record, slotOffset, rec::SlotValue);
    if (value == 0) return {};
    if (kind == kindNativeList || kind == kindNativeListNoSig) {
        auto* list = reinterpret_cast<TlumoParamsList*>(static_cast<uintptr_t>(value));
        if (kind == kindNativeList && !IsNativeParamsList(list)) return {};
        auto* wrap = new TlumoParamsListWrap(list, false);
        return TIntfRef<IlumoParamsListA>(wrap->IntfA());
    }
    if (kind == kindInterface) {
        IlumoParamsListA* intf;
        std::memcpy(&intf, reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), sizeof intf);
        if (!intf) return {};
        intf->AddRef();
        return TIntfRef<IlumoParamsListA>(intf);
    }
    return {};
}

void DeliverParsedData(void* record, TParsedDataList& list, bool append) {
    if (!record) return;
    TIntfRef<IlumoParamsListA> host = SlotList(record, rec::Result);
    if (!host) return;

    if (!list.RawText.empty()) DeliverRawText(record, list.RawText, append);

    SlotSet<int32_t>(record, rec::Result, rec::SlotCount, SlotGet<int32_t>(record, rec::Result, rec::SlotCount) + 1);

    const uint8_t flags = RecGet<uint8_t>(record, rec::Flags);
    if (flags & kFlagInterfaceParams) {
        // The host works with interfaces: talk to it through the side it answers for, wide names preferred.
        void* p = nullptr;
        if (host->QueryInterface(IID_IlumoParamsListW, &p) == plat::S_OK && p) {
            TIntfRef<IlumoParamsListW> w(static_cast<IlumoParamsListW*>(p));
            if (!append) w->Clear();
            CopyThroughW(w.get(), list);
            return;
        }
        if (!append) host->Clear();
        CopyThroughA(host.get(), list);
        return;
    }
    if (!append) host->Clear();
    if (TlumoParamsList* native = NativeListOf(host->AsBase())) {
        native->AddList(list);
        return;
    }
    auto* wrap = new TlumoParamsListWrap(&list, false);
    TIntfRef<IlumoParamsListA> mine(wrap->IntfA());
    uint8_t appended = 0;
    Check(host->AddList(mine->AsBase(), &appended), "AddList");
}

namespace {

// Current local date and time as an OLE date (days since 1899-12-30, fraction = time of day).
double NowOleDate() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // Days from 1899-12-30 to the local civil date.
    const int y = local.tm_year + 1900, m = local.tm_mon + 1, d = local.tm_mday;
    const int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
    const int64_t jdn = d + (153 * mm + 2) / 5 + 365LL * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
    const int64_t days = jdn - 2415019;  // Julian day number of 1899-12-30
    const double secs = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + (ms < 0 ? 0 : ms) / 1000.0;
    return static_cast<double>(days) + secs / 86400.0;
}

}  // namespace

int32_t AddStandardFields(TlumoParamsList& list, const std::optional<std::string>& fullPacket,
                          const std::optional<std::string>& dataPacket, int32_t dataSourceID, uint32_t clientID,
                          const std::string& dataSourceName, const std::string& dataSourceFullName,
                          const std::string& clientName, double nowOleDate) {
    int32_t added = 0;
    auto add = [&](const char* name, const plat::Variant& v) {
        if (list.Add(name, v)) ++added;
    };
    if (fullPacket) add("FULL_DATA_PACKET", plat::Variant(plat::AnsiToUtf8(*fullPacket)));
    if (dataPacket) add("DATA_PACKET", plat::Variant(plat::AnsiToUtf8(*dataPacket)));
    add("DATE_TIME_STAMP", plat::Variant::Date(nowOleDate));
    add("DATA_SOURCE_ID", plat::Variant(dataSourceID));
    add("DATA_SOURCE_FULL_NAME", plat::Variant(dataSourceFullName));
    if (clientID != 0) {
        add("CLIENTID", plat::Variant(static_cast<int32_t>(clientID)));
        add("DATA_SOURCE_NAME", plat::Variant(clientName));
    } else {
        add("DATA_SOURCE_NAME", plat::Variant(dataSourceName));
    }
    return added;
}

int32_t AddStandardFields(TlumoParamsList& list, const std::optional<std::string>& fullPacket,
                          const std::optional<std::string>& dataPacket, int32_t dataSourceID, uint32_t clientID,
                          const std::string& dataSourceName, const std::string& dataSourceFullName,
                          const std::string& clientName) {
    return AddStandardFields(list, fullPacket, dataPacket, dataSourceID, clientID, dataSourceName, dataSourceFullName,
                             clientName, NowOleDate());
}

}  // namespace lumo
