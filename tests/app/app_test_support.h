// Shared helpers of the application's tests: hex text, a scripted meter's frames and a recording owner of
// the connection sequencer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/PluginDM_Conn.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "parser/parser_QueueController.h"

namespace apptest {

inline dlms::TBytes Bytes(const std::string& hex) {
    dlms::TBytes out;
    int high = -1;
    for (char c : hex) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return out;
}

inline std::string Hex(const dlms::TBytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The meter's side of an HDLC link from server 1 to client 16 (or a wrapper link): frames built by the
// engine's frame builder. The k-th I-frame answers the k-th request I-frame.
class TScriptedMeter {
public:
    // server: the meter's HDLC address as sent (1 = logical 1 in one byte; 145 = 17/1 in two bytes).
    explicit TScriptedMeter(bool wrapper = false, std::int32_t server = 1) : FWrapper(wrapper) {
        FLink.FServerAddress = 16;
        FLink.FClientAddress = server;
    }
    dlms::TBytes UA(const std::string& infoHex = "818014" "05020080" "06020080" "070400000001" "080400000001") {
        if (FWrapper) return {};
        dlms::TQxByteBuffer info(Bytes(infoHex));
        dlms::TQxByteBuffer frame;
        dlms::TQxDLMS::GetHdlcFrame(FLink, 0x73, info.Size() > 0 ? &info : nullptr, frame);
        return frame.ToArray();
    }
    dlms::TBytes Pdu(const std::string& pduHex) {
        if (FWrapper) {
            const dlms::TBytes pdu = Bytes(pduHex);
            dlms::TBytes f = {0x00, 0x01, 0x00, 0x01, 0x00, 0x10, static_cast<std::uint8_t>(pdu.size() >> 8),
                              static_cast<std::uint8_t>(pdu.size() & 0xFF)};
            f.insert(f.end(), pdu.begin(), pdu.end());
            return f;
        }
        dlms::TQxByteBuffer info(Bytes("E6E700" + pduHex));
        const auto control = static_cast<std::uint8_t>(((FSent + 1) & 7) << 5 | 0x10 | (FSent & 7) << 1);
        ++FSent;
        dlms::TQxByteBuffer frame;
        dlms::TQxDLMS::GetHdlcFrame(FLink, control, &info, frame);
        return frame.ToArray();
    }
    // The UA that answers a DISC (no information field); the wrapper's release response.
    dlms::TBytes DiscUA() {
        if (FWrapper) return Pdu("6300");
        dlms::TQxByteBuffer frame;
        dlms::TQxDLMS::GetHdlcFrame(FLink, 0x73, nullptr, frame);
        return frame.ToArray();
    }

private:
    bool FWrapper;
    dlms::TQxDLMSSettings FLink;
    std::uint32_t FSent = 0;
};

// AARE accepting a logical-name association without authentication; conformance bytes (bit string as
// sent) 00121D include multiple references, 00101D do not.
inline std::string Aare(const std::string& conformance = "00121D") {
    return "6129A109060760857405080101A203020100A305A103020100BE10040E0800065F1F0400" + conformance + "01F40007";
}

// Records what the sequencer does: bytes handed to the host, log lines, stored values, completions.
class TRecordingOwner : public app::IDlmsConnOwner {
public:
    TRecordingOwner() : Queue(nullptr), Conn(this) {}

    std::int32_t HostSend(const dlms::TBytes& bytes) override {
        Sent.push_back(Hex(bytes));
        if (!SendResults.empty()) {
            const std::int32_t r = SendResults.front();
            SendResults.erase(SendResults.begin());
            return r;
        }
        return static_cast<std::int32_t>(bytes.size());
    }
    parser::TQueueController& ClientQueue() override { return Queue; }
    void ConnLog(int level, const std::string& text) override { Log.push_back(std::to_string(level) + " " + text); }
    void RequestCompleted(parser::TRequestCompleteStatus status) override {
        Completions.push_back(status);
        Queue.LastRequestComplete(status);
    }
    void StoreReadValue(int index, const dlms::TDlmsValue& value) override {
        app::TReqObisCode& e = Conn.ReadReqObis()[static_cast<std::size_t>(index)];
        e.Received = true;
        e.Value = plat::Variant(value.ToString());
        if (e.AttrId == 3 && e.IgnoreExport) {
            // What the device client does with a scaler and unit: the register learns them.
            if (auto* reg = dynamic_cast<dlms::TQxDLMSRegister*>(Conn.GetObjects().FindByLN(0, e.Code))) {
                std::int32_t exponent = 0;
                std::uint8_t unit = 0;
                dlms::TQxDLMSRegister::ParseScalerUnit(value, exponent, unit);
                reg->FScaler = exponent;
                reg->SetUnit(unit);
            }
            Conn.FObjectsChanged = true;
        }
    }
    int BuildParsedData(app::TRequestItem& /*request*/) override {
        std::string row;
        int n = 0;
        for (const app::TReqObisCode& e : Conn.ReadReqObis()) {
            if (!e.Received || e.IgnoreExport) continue;
            row += (row.empty() ? "" : " ") + e.name + "=" + e.Value.AsString();
            ++n;
        }
        Rows.push_back(row);
        return n;
    }
    std::string ObjectListFileName() override { return CacheFile; }

    // Hands one meter frame to the sequencer, the way the device client does.
    int Receive(const dlms::TBytes& frame) { return Conn.HandleReply(frame.data(), frame.size()); }
    // The last non-completion bytes sent, as hex.
    std::string LastSent() const { return Sent.empty() ? "" : Sent.back(); }

    parser::TQueueControllerTimer Queue;
    app::TDlmsConn Conn;
    std::vector<std::string> Sent;
    std::vector<std::int32_t> SendResults;  // results of the next sends (default: the byte count)
    std::vector<std::string> Log;
    std::vector<parser::TRequestCompleteStatus> Completions;
    std::vector<std::string> Rows;
    std::string CacheFile;
};

}  // namespace apptest
