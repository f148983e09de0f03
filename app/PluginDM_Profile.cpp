// Load profiles read entry by entry.
//
// A response item that names a profile generic object is not read whole. The first poll of a meter reads the
// profile's bookkeeping: its columns (attribute 3), entries in use (7) and profile entries (8); then the
// request is built again and the buffer is read one entry at a time with selective access by entry:
//
//   -> C0 01 C1 00 07 01 00 63 01 00 FF 02 01 01 02 04 06 00 00 00 05 06 00 00 00 05 12 00 01 12 00 00
//      get attribute 2 of 1.0.99.1.0.255, entries 5 to 5, all columns
//   <- C4 01 C1 00 01 01 02 02 09 0C 07 EA 0C 0D 07 0A 00 00 00 FF C4 00 06 00 12 D6 87
//      one row: capture time 2026-12-13 10:00:00, energy 1234567
//
// Each entry becomes its own row (ENTRY 5, LP_0_0_1_0_0_255 = the capture time, LP_1_0_1_8_0_255 = 1234567,
// DATE_TIME_STAMP = the capture time), and the next entry is read while entries remain. Which entry comes next
// is kept per meter and profile in a small text file in the module's data folder, so a restarted reader goes
// on where it stopped, with neither a gap nor a duplicate:
//
//   dev_<data source>-<physical>-<logical>_<OBIS>.xml       (the name made safe for a file name)
//   line 1  6                                              the next entry to read
//   line 2  8~0.0.1.0.0.255~2~0|3~1.0.1.8.0.255~2~0        the columns: class~logical name~attribute~data index
//   line 3  7                                              entries in use
//   line 4  960                                            profile entries
//
// A stored entry counts only together with a column line. The stored entry moves on before the entry's row is
// delivered, so an entry that cannot be decoded is not read again.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "app/PluginDM_Client.h"
#include "app/PluginDM_Conn.h"
#include "dlms/QxDLMSClient.h"
#include "dlms/objects/QxDLMSDemandRegister.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSProfileGeneric.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectFactory.h"
#include "platform/Files.h"

namespace app {

const char* ProfileDataTypeText(TDlmsProfileDataType type) {
    switch (type) {
    case dpiReadEntry: return "Read entry";
    case dpiColumns: return "Columns";
    case dpiEntriesInUse: return "Entries in use";
    case dpiTotalEntries: return "Total entries";
    default: return "";
    }
}

namespace {

// A profile-info file holds four short lines; anything far larger is not one of ours.
constexpr std::uintmax_t kMaxInfoFileBytes = 1u << 20;

// The lines of a profile-info file (without line ends); false when it cannot be read.
bool LoadLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxInfoFileBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return !in.bad();
}

// The whole text (blanks around it ignored) as a decimal number within [lo, hi].
bool ParseNumber(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    std::int64_t v = 0;
    const auto r = std::from_chars(text.data() + b, text.data() + e, v);
    if (b == e || r.ec != std::errc() || r.ptr != text.data() + e || v < lo || v > hi) return false;
    out = v;
    return true;
}

std::int64_t NumberOr(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    std::int64_t v = fallback;
    return ParseNumber(text, lo, hi, v) ? v : fallback;
}

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t next; (next = text.find(separator, at)) != std::string::npos; at = next + 1)
        parts.push_back(text.substr(at, next - at));
    parts.push_back(text.substr(at));
    return parts;
}

bool IsNumberVariant(const plat::Variant& v) {
    return v.IsInteger() || v.Type() == plat::VT_R4 || v.Type() == plat::VT_R8;
}

// The scaler exponent of a register or demand register column of attribute 2; 0 for any other column.
std::int32_t ColumnScaler(const dlms::TQxDLMSObject* o, std::int32_t attribute) {
    if (attribute != 2) return 0;
    if (const auto* reg = dynamic_cast<const dlms::TQxDLMSRegister*>(o)) return reg->FScaler;
    if (const auto* dem = dynamic_cast<const dlms::TQxDLMSDemandRegister*>(o)) return dem->FScaler;
    return 0;
}

std::string ColumnText(const dlms::TQxProfileColumn& c) {
    return std::to_string(c.FClassId) + "~" + c.FLogicalName + "~" + std::to_string(c.FAttributeIndex) + "~" +
           std::to_string(c.FDataIndex);
}

bool IsEntryRow(const TReqObisCode& e) { return e.Received && !e.name.empty() && !e.IgnoreExport && e.Entry > 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The sequencer's side

dlms::TQxDLMSObject* TDlmsConn::FindObjectByCode(const std::string& code) {
    if (LastRequest && !LastRequest->Params.bLogicalRef) {
        std::int64_t sn = 0;
        return ParseNumber(code, 0, 0xFFFF, sn) ? GetObjects().FindBySN(static_cast<std::uint16_t>(sn)) : nullptr;
    }
    return GetObjects().FindByLN(0, code);
}

bool TDlmsConn::GetProfileReadEntry(const TRequestItem& r, const std::string& AObisCode, std::int32_t& AValue,
                                    TDlmsProfileDataType /*AType*/) {
    const std::string path = FOwner->ProfileInfoFileName(r, AObisCode);
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
    std::vector<std::string> lines;
    if (!LoadLines(path, lines)) lines.clear();
    if (lines.size() < 2) return false;
    AValue = static_cast<std::int32_t>(NumberOr(lines[0], 1, std::numeric_limits<std::int32_t>::max(), 1));
    return true;
}

void TDlmsConn::SetProfileInfo(const TRequestItem& r, const std::string& AObisCode, const std::string& AValue,
                               TDlmsProfileDataType AType) {
    if (AType < dpiReadEntry || AType > dpiTotalEntries) return;
    const std::string path = FOwner->ProfileInfoFileName(r, AObisCode);
    if (path.empty()) return;
    std::error_code ec;
    std::vector<std::string> lines;
    if (std::filesystem::exists(path, ec) && !LoadLines(path, lines)) return;
    if (lines.size() < AType) lines.resize(AType);
    std::string& line = lines[AType - 1u];
    line = AValue;
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Replaced whole: an interrupted write leaves the previous file.
    plat::WriteFileAtomic(path, text);
}

void TDlmsConn::ProfileColumnsFromString(dlms::TQxDLMSProfileGeneric* pg, const std::string& AColumns) {
    if (!pg) return;
    pg->ClearCaptureObjects();
    for (const std::string& item : SplitAt(AColumns, '|')) {
        const std::vector<std::string> f = SplitAt(item, '~');
        if (f.size() < 4 || !dlms::TQxDLMSObject::IsValidLogicalName(f[1])) continue;
        const auto cls = static_cast<std::uint16_t>(NumberOr(f[0], 0, 0xFFFF, 0));
        const auto attribute = static_cast<std::uint8_t>(NumberOr(f[2], 0, 0xFF, 0));
        const auto dataIndex = static_cast<std::uint16_t>(NumberOr(f[3], 0, 0xFFFF, 0));
        // A column object the meter lists is shared, so the register's scaler, once read, scales the column.
        if (dlms::TQxDLMSObject* known = cls != 0 ? GetObjects().FindByLN(cls, f[1]) : nullptr) {
            pg->AddCaptureObject(std::make_unique<dlms::TQxDLMSCaptureObject>(known, false, dataIndex, attribute));
            continue;
        }
        std::unique_ptr<dlms::TQxDLMSObject> target = dlms::CreateObject(cls);
        target->SetLogicalName(f[1]);
        pg->AddCaptureObject(std::make_unique<dlms::TQxDLMSCaptureObject>(std::move(target), dataIndex, attribute));
    }
}

std::vector<TReqObisCode> TDlmsConn::ProfileReadEntries(const TRequestItem& r, dlms::TQxDLMSProfileGeneric& pg,
                                                        const TResponseItem& item) {
    std::vector<TReqObisCode> out;
    auto add = [&](std::uint8_t attribute, dlms::TDataType type, TDlmsProfileDataType kind) -> TReqObisCode& {
        TReqObisCode e;
        e.Code = item.ObisCode;
        e.name = item.Name;
        e.AttrId = attribute;
        e.DataType = type;
        e.ProfileInfo = kind;
        e.IgnoreExport = kind != dpiNone;
        out.push_back(std::move(e));
        return out.back();
    };
    std::int32_t entry = 0;
    if (!pg.GetCaptureObjects().empty() && pg.FEntriesInUse > 0 && GetProfileReadEntry(r, item.ObisCode, entry)) {
        TReqObisCode& e = add(2, pg.GetUIDataType(2), dpiNone);
        e.Entry = entry;
        e.MaxEntry = static_cast<std::int32_t>(std::min<std::uint32_t>(pg.FEntriesInUse, 0x7FFFFFFF));
        return out;
    }
    if (pg.GetCaptureObjects().empty()) add(3, dlms::dtVisibleString, dpiColumns);
    if (pg.FEntriesInUse == 0) {
        add(7, dlms::dtDoubleLongUnsigned, dpiEntriesInUse);
        add(8, dlms::dtDoubleLongUnsigned, dpiTotalEntries);
    }
    return out;
}

std::int32_t TDlmsConn::SendProfileEntryRead(TReqObisCode& e, const dlms::TQxDLMSProfileGeneric& pg) {
    FOwner->ConnLog(2, FormatLogPrefix(nullptr) + ": Reading entry " + std::to_string(e.Entry) + " from " +
                           std::to_string(e.MaxEntry));
    // What arrives for this entry alone decides whether the read goes on.
    e.Received = false;
    e.Rows.clear();
    e.Value = plat::Variant::Null();
    return SendFirstPart(ReadRowsByEntry(pg.GetName(), pg.GetColumns(), static_cast<std::uint32_t>(e.Entry), 1), true);
}

bool TDlmsConn::ContinueProfileRead() {
    // The object-list command reads each attribute once; it never walks a profile's entries.
    if (IsReadListRequest()) return false;
    std::int64_t next = 0;
    const TReqObisCode* decider = nullptr;
    for (const TReqObisCode& e : FReadReqObis) {
        if (e.ProfileInfo == dpiNone && e.Entry > 0 && e.Entry <= e.MaxEntry) {
            // An entry the meter did not answer is not read again within this request (no endless loop).
            next = e.Received ? e.Entry : 0;
            break;
        }
        if (e.ProfileInfo == dpiEntriesInUse) {
            if (e.Received && IsNumberVariant(e.Value)) {
                next = e.Entry > e.Value.AsInt64() ? -3 : -2;
                decider = &e;
            }
            break;
        }
    }
    if (next > 0) {
        FOwner->ConnLog(2, FormatLogPrefix(nullptr) + ": Read the next entry " + std::to_string(next));
        FReadReqObisIdx = 0;
        SendDataRequest2();
        return true;
    }
    if (next == -2 && LastRequest) {
        // Built again only when that starts the entry reads: a profile without columns would otherwise read its
        // bookkeeping again and again.
        auto* pg = dynamic_cast<dlms::TQxDLMSProfileGeneric*>(FindObjectByCode(decider->Code));
        if (pg && !pg->GetCaptureObjects().empty() && pg->FEntriesInUse > 0) {
            FReadReqObisIdx = 0;
            SendDataRequest(LastRequest, false);
            return true;
        }
        CompleteRequest(parser::rcsSuccess);
        return true;
    }
    if (next == -3) {
        FOwner->ConnLog(2, FormatLogPrefix(nullptr) + ": There is no new data to read.");
        CompleteRequest(parser::rcsSuccess);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// The device client's side

std::string TDlmsClient::ProfileInfoFileName(const TRequestItem& request, const std::string& key) {
    return MeterFileName(request.Params, "dev_", "_" + key + ".xml");
}

bool TDlmsClient::HandleProfileInfo(int index, const dlms::TDlmsValue& value) {
    std::vector<TReqObisCode>& entries = FConn->ReadReqObis();
    if (index < 0 || index >= static_cast<int>(entries.size())) return false;
    TReqObisCode& e = entries[static_cast<std::size_t>(index)];
    if (e.Entry <= 0 && e.ProfileInfo == dpiNone) return false;  // an ordinary value
    const TRequestItem* r = FConn->LastRequest;
    auto* pg = dynamic_cast<dlms::TQxDLMSProfileGeneric*>(FConn->FindObjectByCode(e.Code));

    if (e.ProfileInfo == dpiNone) {
        // An entry read. The stored entry moves on first: an entry that cannot be decoded is not read again.
        if (e.Entry < std::numeric_limits<std::int32_t>::max())
            ++e.Entry;
        else
            e.MaxEntry = 0;  // no entry number beyond: the read ends here
        if (r) FConn->SetProfileInfo(*r, e.Code, std::to_string(e.Entry), dpiReadEntry);
        if (pg) {
            try {
                DecodeProfileRows(*pg, e, value);
            } catch (const std::exception& x) {
                ConnLog(0, "Unable to decode response record: " + std::string(x.what()));
            }
            if (e.MaxEntry < e.Entry) {
                // Past the last entry: the next poll reads the entries in use again.
                try {
                    FConn->UpdateValue(*pg, 7, dlms::TDlmsValue(std::uint32_t{0}));
                } catch (const std::exception&) {
                    pg->FEntriesInUse = 0;
                }
                e.MaxEntry = 0;
            }
        }
        return true;
    }
    if (value.IsEmpty()) return true;
    e.Received = true;
    const std::string prefix = FConn->FormatLogPrefix(nullptr);
    switch (e.ProfileInfo) {
    case dpiEntriesInUse:
    case dpiTotalEntries: {
        e.Value = ValueToVariantTyped(value, e.DataType);
        if (pg) {
            try {
                FConn->UpdateValue(*pg, e.AttrId, value);
            } catch (const std::exception&) {
                // the bookkeeping below does not depend on the object
            }
        }
        std::string text = value.ToString();
        if (IsNumberVariant(e.Value)) {
            const std::int64_t n = e.Value.AsInt64();
            text = std::to_string(n);
            if (e.ProfileInfo == dpiEntriesInUse) {
                e.MaxEntry = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 0x7FFFFFFF));
                std::int32_t stored = 0;
                if (!r || !FConn->GetProfileReadEntry(*r, e.Code, stored)) stored = 0;
                e.Entry = stored;
                if (std::int64_t{stored} - e.MaxEntry > 1) {
                    // The meter holds fewer entries than before (its profile was cleared): start again at 1.
                    e.Entry = 1;
                    if (r) FConn->SetProfileInfo(*r, e.Code, "1", dpiReadEntry);
                }
            }
        }
        if (r) FConn->SetProfileInfo(*r, e.Code, text, e.ProfileInfo);
        ConnLog(2, prefix + ": " + ProfileDataTypeText(e.ProfileInfo) + " = " + value.ToString());
        break;
    }
    case dpiColumns: {
        if (!value.IsArray()) break;
        std::string text;
        for (const dlms::TDlmsValue& item : value.AsArray()) {
            dlms::TQxProfileColumn column;
            if (!dlms::TQxDLMSProfileGeneric::ReadColumn(item, column)) {
                ConnLog(0, "ProfileInfo.Columns: Invalid structure format.");
                return true;
            }
            if (!text.empty()) text += "|";
            text += ColumnText(column);
        }
        if (pg) FConn->ProfileColumnsFromString(pg, text);
        if (r) FConn->SetProfileInfo(*r, e.Code, text, dpiColumns);
        break;
    }
    default:
        break;
    }
    return true;
}

void TDlmsClient::DecodeProfileRows(dlms::TQxDLMSProfileGeneric& pg, TReqObisCode& e, const dlms::TDlmsValue& value) {
    e.Received = true;
    e.Rows.clear();
    e.Value = plat::Variant::Null();
    const auto& columns = pg.GetCaptureObjects();
    if (columns.empty() || !value.IsArray()) return;

    // What each column needs, looked up once per reply.
    struct TColumn {
        dlms::TQxDLMSObject* Target = nullptr;
        std::int32_t Attribute = 0;
        std::uint8_t Type = 0;
        std::int32_t Scaler = 0;
        std::string Name;
    };
    std::vector<TColumn> info(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        TColumn& c = info[i];
        c.Target = columns[i]->FTarget;
        c.Attribute = columns[i]->FAttributeIndex;
        if (!c.Target) continue;
        c.Name = c.Target->GetLogicalName();
        if (c.Attribute != 0) {
            try {
                c.Type = c.Target->GetUIDataType(c.Attribute);
            } catch (const std::exception&) {
                c.Type = 0;
            }
        }
    }

    const dlms::TDlmsValue::TArray& rows = value.AsArray();
    e.Rows.reserve(rows.size());
    std::size_t cellCount = 0;
    for (const dlms::TDlmsValue& row : rows) {
        // A row wider than the column list cannot be matched to the columns: it is left out.
        if (!row.IsArray() || row.AsArray().size() > columns.size()) continue;
        const dlms::TDlmsValue::TArray& cells = row.AsArray();
        TProfileRow out;
        out.reserve(cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const dlms::TDlmsValue& cell = cells[i];
            TColumn& c = info[i];
            if (cell.IsEmpty() || !c.Target) continue;
            if (c.Type != 0) {
                try {
                    FConn->UpdateValue(*c.Target, c.Attribute, cell);
                } catch (const std::exception&) {
                    // the column object keeps its previous value; the row still gets this one
                }
            }
            plat::Variant v = ValueToVariantTyped(cell, c.Type);
            // The scaler may have been read since the previous row (the column object is shared).
            c.Scaler = ColumnScaler(c.Target, c.Attribute);
            if (c.Scaler != 0 && IsNumberVariant(v)) {
                try {
                    v = plat::Variant(dlms::TQxDLMSRegister::Scale(v.AsDouble(), c.Scaler));
                } catch (const std::exception&) {
                    // left unscaled
                }
            }
            out.push_back(TProfileCell{c.Name, std::move(v)});
        }
        cellCount += out.size();
        if (!out.empty()) e.Rows.push_back(std::move(out));
    }
    if (cellCount == 0) return;
    std::vector<plat::Variant> pairs;
    pairs.reserve(cellCount * 2);
    for (const TProfileRow& row : e.Rows)
        for (const TProfileCell& cell : row) {
            pairs.emplace_back(cell.Name);
            pairs.push_back(cell.Value);
        }
    e.Value = plat::Variant::Array(std::move(pairs));
}

int TDlmsClient::AddEntryValues(lumo::TParsedDataList& list, const std::vector<TReqObisCode>& entries,
                                std::size_t row) {
    int count = 0;
    for (const TReqObisCode& e : entries) {
        if (!e.Received || e.name.empty() || e.IgnoreExport) continue;
        if (e.Entry <= 0) {
            list.Add(e.name, e.Value);
            ++count;
            continue;
        }
        if (row >= e.Rows.size()) continue;
        // The entry read was e.Entry - 1 (the entry has moved on); further rows of one reply follow it.
        list.Add("ENTRY", plat::Variant(static_cast<std::int32_t>(e.Entry - 1 + static_cast<std::int32_t>(row))));
        for (const TProfileCell& cell : e.Rows[row]) {
            std::string name = cell.Name;
            std::replace(name.begin(), name.end(), '.', '_');
            list.Add(e.name + "_" + name, cell.Value);
            ++count;
        }
    }
    return count;
}

std::size_t ProfileRowCount(const std::vector<TReqObisCode>& entries) {
    std::size_t rows = 1;
    for (const TReqObisCode& e : entries)
        if (IsEntryRow(e)) rows = std::max(rows, e.Rows.size());
    return rows;
}

const plat::Variant* ProfileCaptureTime(const std::vector<TReqObisCode>& entries, std::size_t row) {
    for (const TReqObisCode& e : entries) {
        if (!IsEntryRow(e) || row >= e.Rows.size()) continue;
        for (const TProfileCell& cell : e.Rows[row])
            if (cell.Value.Type() == plat::VT_DATE) return &cell.Value;
    }
    return nullptr;
}

}  // namespace app
