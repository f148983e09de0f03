// One host data call for the data-source tests: bytes or a connection event for a data source and client,
// with a native output list in Result (the rows and lines the call delivers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parser/clientid_types.h"
#include "parser/parser_DataSourceDM.h"
#include "platform/HostMemory.h"
#include "plugin/lumoPluginCallRec.h"
#include "tests/plugin/test_module_host.h"

namespace parser_test {

struct TDataCall {
    lumo::TPluginCallRec Rec{};
    lumo::TlumoParamsList Out;
    std::vector<std::uint8_t> Bytes;

    TDataCall(std::uint32_t dataSource, std::uint32_t clientId, const std::string& clientName) {
        lumo::RecSet<std::uint32_t>(&Rec, lumo::rec::Size, lumo::kCallRecSize);
        lumo::RecSet<std::uint32_t>(&Rec, lumo::rec::DataSourceID, dataSource);
        lumo::RecSet<std::uint32_t>(&Rec, lumo::rec::ClientID, clientId);
        parser::SetRecClientName(&Rec, clientName);
    }
    ~TDataCall() { FreeBlock(); }
    TDataCall(const TDataCall&) = delete;
    TDataCall& operator=(const TDataCall&) = delete;

    // Frees the raw-data block the plug-in handed over in Data.
    void FreeBlock() {
        namespace rec = lumo::rec;
        if (lumo::RecGet<std::uint8_t>(&Rec, rec::Data + rec::SlotKind) == lumo::kindBlock)
            HostMemFree(reinterpret_cast<void*>(lumo::RecGet<std::uint32_t>(&Rec, rec::Data + rec::SlotValue)));
        lumo::RecSet<std::uint8_t>(&Rec, rec::Data + rec::SlotKind, 0);
    }
    void Prepare() {
        namespace rec = lumo::rec;
        FreeBlock();
        Out.Clear();
        lumo::RecSet<std::int32_t>(&Rec, rec::Result + rec::SlotCount, 0);
        lumo::RecSet<std::uint8_t>(&Rec, rec::Result + rec::SlotKind, lumo::kindNativeList);
        lumo::RecSet<std::uint32_t>(&Rec, rec::Result + rec::SlotValue, testhost::Addr(&Out));
    }
    void Send(parser::TDataSourceScheduledWithClients& ds, const std::vector<std::uint8_t>& bytes) {
        namespace rec = lumo::rec;
        Prepare();
        Bytes = bytes;
        lumo::RecSet<std::uint8_t>(&Rec, rec::Data + rec::SlotKind, 0);
        lumo::RecSet<std::uint32_t>(&Rec, rec::Data + rec::SlotValue, testhost::Addr(Bytes.data()));
        lumo::RecSet<std::int32_t>(&Rec, rec::Data + rec::SlotSize, static_cast<std::int32_t>(Bytes.size()));
        EXPECT_EQ(ds.ProcessCallData(&Rec), 0);
    }
    // Sends text; the values the call delivered, as text.
    std::vector<std::string> Send(parser::TDataSourceScheduledWithClients& ds, const std::string& text) {
        Send(ds, std::vector<std::uint8_t>(text.begin(), text.end()));
        std::vector<std::string> lines;
        for (int i = 0; i < Out.GetCount(); ++i) lines.push_back(Out.GetItem(i)->Value.AsString());
        return lines;
    }
    void Event(parser::TDataSourceScheduledWithClients& ds, std::uint32_t value) {
        namespace rec = lumo::rec;
        Prepare();
        lumo::RecSet<std::uint8_t>(&Rec, rec::Data + rec::SlotKind, lumo::kindEvent);
        lumo::RecSet<std::uint32_t>(&Rec, rec::Data + rec::SlotValue, value);
        EXPECT_EQ(ds.ProcessCallData(&Rec), 0);
    }
    // The value named name in the output list as text; "<none>" when absent.
    std::string Value(const std::string& name) const {
        const lumo::TlumoParamsListItem* i = Out.FindItem(name);
        return i ? i->Value.AsString() : "<none>";
    }
    std::int32_t Packets() const { return lumo::RecGet<std::int32_t>(&Rec, lumo::rec::Result + lumo::rec::SlotCount); }
};

}  // namespace parser_test
