/*
 * Decodes DLMS application-layer PDUs from raw bytes into a TJson record. DecodeApdu looks up the
 * first byte in the kApdus tag table and writes the name and tag. It then hands a buffer
 * positioned after the tag to that row's decoder, or shows the body as hex when the row has none.
 * Decoders read fields in wire order through TQxByteBuffer, and short reads become TDumpError
 * messages prefixed with the APDU name. One TStreamState passes through every call and carries
 * state between APDUs: the pieces of a get-response block transfer, and titles and keys learned
 * from AARQ, AARE and initiate-request that Decipher uses for protected APDUs. User information,
 * deciphered content and gateway APDUs recurse into DecodeApdu.
 */
#include "tools/dlmsdump/DumpApdu.h"

#include <exception>

#include "dlms/AesGcmParameter.h"
#include "dlms/QxAPDU.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMSChipperingStream.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxExceptions.h"
#include "tools/dlmsdump/DumpData.h"
#include "tools/dlmsdump/DumpObis.h"

namespace dlmsdump {

using dlms::TQxByteBuffer;

namespace {

// Raw data of all blocks of one transfer is kept up to this size; beyond it the transfer is
// shown block by block only (a log of a very long transfer must not exhaust memory).
constexpr std::size_t kMaxJoinedBlocks = 16u << 20;

using TDecoder = void (*)(TQxByteBuffer& b, TJson& r, TStreamState& s);

// One row of the tag table: the APDU's first byte selects the row, Name goes into the record's
// "apdu" field and into every error prefix, and Decode reads the body that follows the tag.
struct TApduKind {
    uint8_t Tag;
    const char* Name;
    TDecoder Decode;  // nullptr: named, body shown as hex
};

// Position as text for the "cut off" message DecodeApdu builds when a read throws; the buffer
// there starts at the APDU's tag, so offset 1 is the first body byte.
std::string Offset(const TQxByteBuffer& b) { return "offset " + std::to_string(b.Position()); }

// Reads an A-XDR count and checks it against the unread bytes, so callers can pass it to Hex or
// TakeHex without running past the buffer; e.g. a count of 10 with 6 bytes left throws "raw data
// of 10 bytes, only 6 left". For list counts it also rejects a count larger than the remaining
// bytes before any item is read.
uint32_t Length(TQxByteBuffer& b, const char* what) {
    uint32_t n = 0;
    // TryGetObjectCount returning false means the count's own bytes run past the end.
    if (!dlms::TQxCommon::TryGetObjectCount(b, n)) throw TDumpError(std::string(what) + " length cut off");
    if (n > static_cast<uint32_t>(b.Available()))
        throw TDumpError(std::string(what) + " of " + std::to_string(n) + " bytes, only " +
                         std::to_string(b.Available()) + " left");
    return n;
}

// Hex reads n bytes straight from Current, so n must already be checked against Available (Length
// does this); the position then moves past them.
std::string TakeHex(TQxByteBuffer& b, uint32_t n) {
    std::string s = Hex(b.Current(), n);
    b.SetPosition(b.Position() + static_cast<int32_t>(n));
    return s;
}

// Consumes everything left, which lets DecodeApdu return the full size for tags that have no
// decoder.
std::string RestHex(TQxByteBuffer& b) { return TakeHex(b, static_cast<uint32_t>(b.Available())); }

// The invoke-id-and-priority byte: the low four bits are the id, bit 7 the priority and bit 6 the
// service class; e.g. 0xC1 gives id 1, "high", "confirmed".
void InvokeId(TQxByteBuffer& b, TJson& r) {
    uint8_t v = b.GetUInt8();
    r.Set("invoke_id", TJson::UInt(v & 0x0F));
    r.Set("priority", TJson::Str(v & 0x80 ? "high" : "normal"));
    r.Set("service_class", TJson::Str(v & 0x40 ? "confirmed" : "unconfirmed"));
}

// Writes a numeric code under key and its text under key + "_text"; ActionResult passes
// "data_access_result" so it does not overwrite the action's own "result".
void Result(TJson& r, int code, const char* key = "result") {
    r.Set(key, TJson::UInt(static_cast<unsigned>(code)));
    r.Set(std::string(key) + "_text", TJson::Str(DataAccessResultName(code)));
}

// class id, logical name, attribute or method id
TJson Descriptor(TQxByteBuffer& b, const char* member) {
    TJson d = TJson::Object();
    const uint16_t classId = b.GetUInt16();
    d.Set("class_id", TJson::UInt(classId));
    // The six logical-name bytes are read through Current, not through a checked getter, so their
    // presence is tested first; the class id and member id reads throw on their own and DecodeApdu
    // reports those as cut off.
    if (b.Available() < 6) throw TDumpError("logical name cut off");
    d.Set("logical_name", TJson::Str(dlms::TQxCommon::ToLogicalName(b.Current(), 6)));
    // The description is looked up from both the name bytes and the class id.
    d.Set("description", TJson::Str(ObisDescription(b.Current(), classId)));
    b.SetPosition(b.Position() + 6);
    // The attribute or method id is read as a signed byte and stored as a signed integer.
    d.Set(member, TJson::Int(b.GetInt8()));
    return d;
}

// Optional selective access: a zero flag byte means none and nothing more is read; otherwise a
// selector byte and one Data value follow and are attached to the descriptor d.
void AccessSelection(TQxByteBuffer& b, TJson& d) {
    if (b.GetUInt8() == 0) return;
    d.Set("selector", TJson::UInt(b.GetUInt8()));
    d.Set("access_parameters", DecodeData(b));
}

// The plain data-block form used by set and action PDUs: last flag, 32-bit block number and
// length-prefixed raw bytes, shown as hex only; unlike get-response blocks these are never joined
// across APDUs.
void DataBlock(TQxByteBuffer& b, TJson& r) {
    r.Set("last_block", TJson::Bool(b.GetUInt8() != 0));
    r.Set("block_number", TJson::UInt(b.GetUInt32()));
    r.Set("raw_data", TJson::Str(TakeHex(b, Length(b, "raw data"))));
}

// Maps the choice byte to names[type - 1]; out-of-range types become "type N" instead of failing,
// so the caller's unknown-type throw still reports the number. E.g. with {"normal", "next",
// "with-list"}, type 2 gives "next" and type 7 gives "type 7".
void RequestType(TJson& r, uint8_t type, std::initializer_list<const char*> names) {
    r.Set("request_type", TJson::Str(type >= 1 && type <= names.size() ? *(names.begin() + (type - 1))
                                                                        : "type " + std::to_string(type)));
}

// ---- get ------------------------------------------------------------------------------------

void GetRequest(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "next", "with-list"});
    // The invoke-id byte follows the choice byte in every get, set and action form, so it is read
    // before branching.
    InvokeId(b, r);
    if (type == 1) {
        TJson d = Descriptor(b, "attribute");
        AccessSelection(b, d);
        r.Set("descriptor", std::move(d));
    } else if (type == 2) {
        // get-request-next only asks for the block after this number; there is no descriptor.
        r.Set("block_number", TJson::UInt(b.GetUInt32()));
    } else if (type == 3) {
        // With-list: each descriptor carries its own access selection, read in the same order as
        // the single form.
        uint32_t n = Length(b, "descriptor list");
        TJson list = TJson::Array();
        for (uint32_t i = 0; i < n; ++i) {
            TJson d = Descriptor(b, "attribute");
            AccessSelection(b, d);
            list.Push(std::move(d));
        }
        r.Set("descriptors", std::move(list));
    } else {
        throw TDumpError("unknown get-request type " + std::to_string(type));
    }
}

// Get-response decoder whose with-datablock branch keeps data across APDUs in s. Blocks collects
// raw bytes, NextBlock is the number expected next, with 0 meaning no transfer in progress, and
// BlockCount counts blocks since the transfer started.
void GetResponse(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "with-datablock", "with-list"});
    InvokeId(b, r);
    if (type == 1) {
        // Choice 0 is a Data value; any other value is followed by a data-access-result byte.
        uint8_t choice = b.GetUInt8();
        if (choice == 0) r.Set("data", DecodeData(b));
        else Result(r, b.GetUInt8());
    } else if (type == 2) {
        bool last = b.GetUInt8() != 0;
        uint32_t block = b.GetUInt32();
        r.Set("last_block", TJson::Bool(last));
        r.Set("block_number", TJson::UInt(block));
        // A nonzero byte here means the block carries a data-access-result instead of raw data;
        // the transfer is abandoned and the state reset, so the next block starts fresh.
        if (b.GetUInt8() != 0) {
            Result(r, b.GetUInt8());
            s.Blocks.clear();
            s.NextBlock = 0;
            return;
        }
        uint32_t n = Length(b, "raw data");
        // The block is shown as hex but not consumed yet, because the same bytes are appended to
        // Blocks before the position moves on.
        r.Set("raw_data", TJson::Str(Hex(b.Current(), n)));
        // A transfer starts with the first block the meter sends (meters count from 0 or 1).
        if (s.NextBlock == 0 || block != s.NextBlock) {
            // E.g. blocks 1 and 2 arrive, then 5: NextBlock is 3, so the warning names block 3 and
            // Blocks restarts with block 5. For the first block of a transfer NextBlock is 0, so
            // the state is reset without a warning.
            if (s.NextBlock != 0) r.Set("block_warning", TJson::Str("expected block " + std::to_string(s.NextBlock) +
                                                                        ", earlier blocks dropped"));
            s.Blocks.clear();
            s.BlockCount = 0;
        }
        // When appending would pass kMaxJoinedBlocks, the collected bytes are dropped instead of
        // growing further.
        if (s.Blocks.size() + n <= kMaxJoinedBlocks) s.Blocks.insert(s.Blocks.end(), b.Current(), b.Current() + n);
        else s.Blocks.clear();
        ++s.BlockCount;
        b.SetPosition(b.Position() + static_cast<int32_t>(n));
        // Unsigned, so block 0xFFFFFFFF wraps NextBlock to 0, which the next block treats as the
        // start of a transfer.
        s.NextBlock = block + 1;
        if (last) {
            // NextBlock is reset before the joined data is decoded, so even if that decode throws,
            // the next with-datablock response starts a new transfer.
            s.NextBlock = 0;
            if (!s.Blocks.empty()) {
                // The joined bytes must hold exactly one Data value; leftover bytes are an error,
                // which DecodeApdu prefixes with "get-response".
                TQxByteBuffer joined(s.Blocks.data(), s.Blocks.size());
                r.Set("blocks_joined", TJson::UInt(static_cast<uint64_t>(s.BlockCount)));
                r.Set("data", DecodeData(joined));
                if (joined.Available() > 0)
                    throw TDumpError("joined block data: " + std::to_string(joined.Available()) +
                                     " bytes after the value");
            }
            s.Blocks.clear();
        }
    } else if (type == 3) {
        // With-list: each entry has its own choice byte, 0 for Data, anything else for a result
        // code.
        uint32_t n = Length(b, "result list");
        TJson list = TJson::Array();
        for (uint32_t i = 0; i < n; ++i) {
            TJson item = TJson::Object();
            if (b.GetUInt8() == 0) item.Set("data", DecodeData(b));
            else Result(item, b.GetUInt8());
            list.Push(std::move(item));
        }
        r.Set("results", std::move(list));
    } else {
        throw TDumpError("unknown get-response type " + std::to_string(type));
    }
}

// ---- set ------------------------------------------------------------------------------------

void SetRequest(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "with-first-datablock", "with-datablock", "with-list",
                          "with-list-and-first-datablock"});
    InvokeId(b, r);
    // Reads a counted descriptor list with access selections into "descriptors"; it is shared by
    // with-list (4) and with-list-and-first-datablock (5).
    auto descriptors = [&]() {
        uint32_t n = Length(b, "descriptor list");
        TJson list = TJson::Array();
        for (uint32_t i = 0; i < n; ++i) {
            TJson d = Descriptor(b, "attribute");
            AccessSelection(b, d);
            list.Push(std::move(d));
        }
        r.Set("descriptors", std::move(list));
    };
    switch (type) {
        // Normal (1) and with-first-datablock (2) share the single descriptor; type 1 then carries
        // the value and type 2 the first block.
        case 1:
        case 2: {
            TJson d = Descriptor(b, "attribute");
            AccessSelection(b, d);
            r.Set("descriptor", std::move(d));
            if (type == 1) r.Set("data", DecodeData(b));
            else DataBlock(b, r);
            break;
        }
        // Later blocks carry only the block; the descriptor travelled with the first one.
        case 3: DataBlock(b, r); break;
        case 4: {
            descriptors();
            // The value count is read separately from the descriptor count, and the two are not
            // compared.
            uint32_t n = Length(b, "value list");
            TJson values = TJson::Array();
            for (uint32_t i = 0; i < n; ++i) values.Push(DecodeData(b));
            r.Set("values", std::move(values));
            break;
        }
        case 5: descriptors(); DataBlock(b, r); break;
        default: throw TDumpError("unknown set-request type " + std::to_string(type));
    }
}

void SetResponse(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "datablock", "last-datablock", "last-datablock-with-list", "with-list"});
    InvokeId(b, r);
    // In set responses each list entry is a single data-access-result byte, with no Data choice.
    auto results = [&]() {
        uint32_t n = Length(b, "result list");
        TJson list = TJson::Array();
        for (uint32_t i = 0; i < n; ++i) {
            TJson item = TJson::Object();
            Result(item, b.GetUInt8());
            list.Push(std::move(item));
        }
        r.Set("results", std::move(list));
    };
    // Type 2 acknowledges a block by number only; types 3 and 4 end a transfer with result(s) and
    // the last block number.
    switch (type) {
        case 1: Result(r, b.GetUInt8()); break;
        case 2: r.Set("block_number", TJson::UInt(b.GetUInt32())); break;
        case 3:
            Result(r, b.GetUInt8());
            r.Set("block_number", TJson::UInt(b.GetUInt32()));
            break;
        case 4:
            results();
            r.Set("block_number", TJson::UInt(b.GetUInt32()));
            break;
        case 5: results(); break;
        default: throw TDumpError("unknown set-response type " + std::to_string(type));
    }
}

// ---- action ---------------------------------------------------------------------------------

void ActionRequest(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "next-pblock", "with-list", "with-first-pblock",
                          "with-list-and-first-pblock", "with-pblock"});
    InvokeId(b, r);
    // Method descriptors, unlike attribute descriptors, have no access selection.
    auto methods = [&]() {
        uint32_t n = Length(b, "method list");
        TJson list = TJson::Array();
        for (uint32_t i = 0; i < n; ++i) list.Push(Descriptor(b, "method"));
        r.Set("descriptors", std::move(list));
    };
    switch (type) {
        case 1:
            r.Set("descriptor", Descriptor(b, "method"));
            // After the method descriptor, a flag byte says whether invocation parameters follow.
            if (b.GetUInt8() != 0) r.Set("data", DecodeData(b));
            break;
        case 2: r.Set("block_number", TJson::UInt(b.GetUInt32())); break;
        case 3: {
            methods();
            // As in set-request with-list, the parameter count is independent of the method count.
            uint32_t n = Length(b, "parameter list");
            TJson values = TJson::Array();
            for (uint32_t i = 0; i < n; ++i) values.Push(DecodeData(b));
            r.Set("values", std::move(values));
            break;
        }
        case 4:
            r.Set("descriptor", Descriptor(b, "method"));
            DataBlock(b, r);
            break;
        case 5: methods(); DataBlock(b, r); break;
        // with-pblock carries only the next block; the descriptor went with the first block.
        case 6: DataBlock(b, r); break;
        default: throw TDumpError("unknown action-request type " + std::to_string(type));
    }
}

// A result byte, then an optional flag; a nonzero flag leads to a choice byte, 0 for a Data value
// and anything else for a data-access-result.
void ActionResult(TQxByteBuffer& b, TJson& r) {
    uint8_t result = b.GetUInt8();
    r.Set("result", TJson::UInt(result));
    // The Available test lets a response that ends right after the result byte count as having no
    // return parameters instead of being cut off.
    if (b.Available() == 0 || b.GetUInt8() == 0) return;  // no return parameters
    if (b.GetUInt8() == 0) r.Set("data", DecodeData(b));
    else Result(r, b.GetUInt8(), "data_access_result");
}

void ActionResponse(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "with-pblock", "with-list", "next-pblock"});
    InvokeId(b, r);
    switch (type) {
        case 1: ActionResult(b, r); break;
        case 2: DataBlock(b, r); break;
        case 3: {
            uint32_t n = Length(b, "result list");
            TJson list = TJson::Array();
            for (uint32_t i = 0; i < n; ++i) {
                TJson item = TJson::Object();
                ActionResult(b, item);
                list.Push(std::move(item));
            }
            r.Set("results", std::move(list));
            break;
        }
        case 4: r.Set("block_number", TJson::UInt(b.GetUInt32())); break;
        default: throw TDumpError("unknown action-response type " + std::to_string(type));
    }
}

// ---- errors, notifications, others ------------------------------------------------------------

void ExceptionResponse(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t state = b.GetUInt8();
    uint8_t service = b.GetUInt8();
    uint32_t counter = 0;
    // The invocation counter is read only for service error 6 and only when four bytes remain;
    // otherwise counter stays 0.
    if (service == 6 && b.Available() >= 4) {
        counter = b.GetUInt32();
        r.Set("invocation_counter", TJson::UInt(counter));
    }
    r.Set("state_error", TJson::UInt(state));
    r.Set("service_error", TJson::UInt(service));
    // The library's exception object is built only for its what() text and is never thrown.
    r.Set("message", TJson::Str(dlms::TQxDLMSExceptionResponse(state, service, counter).what()));
}

void ConfirmedServiceError(TQxByteBuffer& b, TJson& r, TStreamState&) {
    // Three bytes in fixed order: service, error class, error value; the text comes from the
    // library's error type as above.
    uint8_t service = b.GetUInt8();
    uint8_t errorClass = b.GetUInt8();
    uint8_t value = b.GetUInt8();
    r.Set("service", TJson::UInt(service));
    r.Set("error_class", TJson::UInt(errorClass));
    r.Set("error_value", TJson::UInt(value));
    r.Set("message", TJson::Str(dlms::TQxDLMSConfirmedServiceError(service, errorClass, value).what()));
}

void DataNotification(TQxByteBuffer& b, TJson& r, TStreamState&) {
    // A 32-bit long invoke id, then the time stamp as a counted octet string (count 0 means none),
    // then one Data value.
    r.Set("long_invoke_id", TJson::UInt(b.GetUInt32()));
    uint32_t n = Length(b, "time stamp");
    if (n > 0) {
        TJson time = TJson::Object();
        time.Set("hex", TJson::Str(Hex(b.Current(), n)));
        // Only a 12-byte stamp is parsed as a date-time, through a separate buffer, so b does not
        // move; a parse failure is swallowed and only the hex remains.
        if (n == 12) {
            try {
                TQxByteBuffer t(b.Current(), n);
                time.Set("date_time", TJson::Str(dlms::TQxDateTime::ReadDateTime(t)->ToIsoString()));
            } catch (const std::exception&) {
            }
        }
        // b moves past the stamp whether or not it was parsed.
        b.SetPosition(b.Position() + static_cast<int32_t>(n));
        r.Set("time", std::move(time));
    }
    r.Set("data", DecodeData(b));
}

// ---- association PDUs ---------------------------------------------------------------------------

// BER length: one byte up to 127, else 81 nn, 82 nn nn, 83 or 84 with more bytes; checked
// against what is left.
uint32_t BerLength(TQxByteBuffer& b, const std::string& what) {
    uint32_t n = 0;
    bool whole = false;
    try {
        // TryReadLength throws invalid_argument for a length form it does not handle; this becomes
        // a TDumpError showing the byte at the current position.
        whole = dlms::TQxAPDU::TryReadLength(b, n);
    } catch (const std::invalid_argument&) {
        throw TDumpError(what + ": unsupported length form " + Hex(b.Current(), 1));
    }
    // A false result means the length bytes themselves run past the end.
    if (!whole) throw TDumpError(what + ": length cut off");
    if (n > static_cast<uint32_t>(b.Available()))
        throw TDumpError(what + " of " + std::to_string(n) + " bytes, only " + std::to_string(b.Available()) +
                         " left");
    return n;
}

// Inner element of a constructed one: expected tag, BER length, then the value as a buffer.
TQxByteBuffer Inner(TQxByteBuffer& e, uint8_t tag, const std::string& what) {
    // Tag mismatches throw with both tags in hex. The returned buffer starts at the value and is n
    // bytes long, and e is advanced past the value, so the caller is left at the next element.
    const uint8_t found = e.GetUInt8();
    if (found != tag) throw TDumpError(what + ": tag " + Hex(&found, 1) + " where " + Hex(&tag, 1) + " belongs");
    const uint32_t n = BerLength(e, what);
    TQxByteBuffer v(e.Current(), n);
    e.SetPosition(e.Position() + static_cast<int32_t>(n));
    return v;
}

// Reads an INTEGER (tag 0x02) of 1 to 4 bytes, big-endian and unsigned: 02 02 01 2C gives 300, and
// a single byte FF gives 255, not -1.
uint32_t BerInteger(TQxByteBuffer& e, const std::string& what) {
    TQxByteBuffer v = Inner(e, 0x02, what);
    if (v.Size() == 0 || v.Size() > 4) throw TDumpError(what + ": integer of " + std::to_string(v.Size()) + " bytes");
    uint32_t n = 0;
    while (v.Available() > 0) n = (n << 8) | v.GetUInt8();
    return n;
}

// 2.16.756.5.8.1.x (application context) and 2.16.756.5.8.2.x (mechanism) share this prefix.
constexpr uint8_t kDlmsOid[] = {0x60, 0x85, 0x74, 0x05, 0x08};

// Last arc of a DLMS object identifier of the given kind (1 context, 2 mechanism), or -1.
int DlmsArc(const uint8_t* p, std::size_t n, uint8_t kind) {
    // Only OIDs exactly two bytes longer than the prefix match: one kind byte and one last arc.
    // E.g. prefix + 01 03 asked with kind 1 gives 3. Any other length, prefix or kind gives -1.
    if (n != sizeof(kDlmsOid) + 2) return -1;
    for (std::size_t i = 0; i < sizeof(kDlmsOid); ++i)
        if (p[i] != kDlmsOid[i]) return -1;
    return p[sizeof(kDlmsOid)] == kind ? p[n - 1] : -1;
}

void ApplicationContext(TQxByteBuffer& e, TJson& r) {
    TQxByteBuffer oid = Inner(e, 0x06, "application context name");
    // An OID arc of 1 to 4 selects a name, e.g. 3 gives "logical-names-with-ciphering"; anything
    // else is shown as the OID's hex.
    const int arc = DlmsArc(oid.Data(), static_cast<std::size_t>(oid.Size()), 1);
    static const char* const kNames[] = {"logical-names", "short-names", "logical-names-with-ciphering",
                                         "short-names-with-ciphering"};
    if (arc >= 1 && arc <= 4) r.Set("application_context", TJson::Str(kNames[arc - 1]));
    else r.Set("application_context", TJson::Str(Hex(oid.Data(), static_cast<std::size_t>(oid.Size()))));
}

// Takes the element's value directly, with no inner tag. It is called by the pre-scan in
// Association with a throwaway record, and again during the element walk. It returns the arc, or
// -1 when the OID is not recognised, in which case the OID is shown as hex.
int Mechanism(const TQxByteBuffer& e, TJson& r) {
    const int arc = DlmsArc(e.Data(), static_cast<std::size_t>(e.Size()), 2);
    if (arc < 0) {
        r.Set("mechanism", TJson::Str(Hex(e.Data(), static_cast<std::size_t>(e.Size()))));
        return -1;
    }
    r.Set("mechanism_id", TJson::UInt(static_cast<unsigned>(arc)));
    r.Set("mechanism", TJson::Str(dlms::TQxAPDU::AuthenticationName(static_cast<uint8_t>(arc))));
    return arc;
}

// An AP title: an octet string, usually the 8-byte system title.
std::vector<uint8_t> Title(TQxByteBuffer& e, const char* key, TJson& r) {
    // The title is returned so the caller can keep an 8-byte one as the sender's system title for
    // deciphering.
    TQxByteBuffer v = Inner(e, 0x04, key);
    std::vector<uint8_t> title(v.Data(), v.Data() + v.Size());
    r.Set(key, TJson::Str(Hex(title.data(), title.size())));
    return title;
}

// Authentication value: 80 (character string) or 81 (bit string) and the bytes. With the Low
// mechanism it is the password itself, which is not shown.
void AuthenticationValue(TQxByteBuffer& e, int mechanism, const char* key, TJson& r) {
    const uint8_t form = e.GetUInt8();
    if (form != 0x80 && form != 0x81) throw TDumpError(std::string(key) + ": unknown form " + Hex(&form, 1));
    const uint32_t n = BerLength(e, key);
    // mechanism comes from Association's pre-scan; it is -1 when no recognised mechanism was
    // found, and then the value is shown as hex.
    if (mechanism == 1) r.Set(key, TJson::Str("(password of " + std::to_string(n) + " bytes, not shown)"));
    else r.Set(key, TJson::Str(Hex(e.Current(), n)));
    e.SetPosition(e.Position() + static_cast<int32_t>(n));
}

void UserInformation(TQxByteBuffer& e, TJson& r, TStreamState& s) {
    // The octet string holds a whole APDU, decoded with the same stream state, so keys it carries,
    // such as a dedicated key, reach s. used counts what the inner decoder consumed, so any bytes
    // after it are an error.
    TQxByteBuffer v = Inner(e, 0x04, "user information");
    TJson inner = TJson::Object();
    const std::size_t used = DecodeApdu(v.Data(), static_cast<std::size_t>(v.Size()), inner, s);
    if (used < static_cast<std::size_t>(v.Size()))
        throw TDumpError("user information: " + std::to_string(v.Size() - used) + " bytes after the APDU");
    r.Set("user_information", std::move(inner));
}

const char* ResultName(uint32_t v) {
    switch (v) {
        case 0: return "accepted";
        case 1: return "rejected-permanent";
        case 2: return "rejected-transient";
        default: return "unknown";
    }
}

// GetUInt8 with an explicit position peeks at the choice tag without consuming it, so Inner can
// check and consume it.
void Diagnostic(TQxByteBuffer& e, TJson& r) {
    const uint8_t choice = e.GetUInt8(e.Position());
    if (choice != 0xA1 && choice != 0xA2) throw TDumpError("result source diagnostic: unknown choice " + Hex(&choice, 1));
    TQxByteBuffer v = Inner(e, choice, "result source diagnostic");
    const uint32_t d = BerInteger(v, "result source diagnostic");
    r.Set("diagnostic_source", TJson::Str(choice == 0xA1 ? "acse-service-user" : "acse-service-provider"));
    r.Set("diagnostic", TJson::UInt(d));
    std::string text;
    // For the user source, 0 is "null", 1 to 14 take the library's text and larger values get no
    // text; for the provider source, only 0 to 2 are named.
    if (choice == 0xA1) {
        if (d == 0) text = "null";
        else if (d <= 14) text = dlms::TQxDLMSAssociationException::DiagnosticText(static_cast<uint8_t>(d));
    } else {
        static const char* const kProvider[] = {"null", "no-reason-given", "no-common-acse-version"};
        if (d < 3) text = kProvider[d];
    }
    if (!text.empty()) r.Set("diagnostic_text", TJson::Str(text));
}

void ReleaseReason(TQxByteBuffer& e, uint8_t pdu, TJson& r) {
    // The reason element must be exactly one byte.
    if (e.Size() != 1) throw TDumpError("reason of " + std::to_string(e.Size()) + " bytes");
    const uint8_t v = e.GetUInt8();
    r.Set("reason", TJson::UInt(v));
    // Value 1 depends on the PDU: "urgent" in an rlrq (0x62), "not-finished" otherwise; e.g. 30
    // gives "user-defined", and other values stay numeric only.
    const char* name = v == 0 ? "normal" : v == 30 ? "user-defined" : v == 1 ? (pdu == 0x62 ? "urgent" : "not-finished")
                                                                             : nullptr;
    if (name) r.Set("reason_text", TJson::Str(name));
}

// AARQ, AARE, RLRQ, RLRE: BER elements, each decoded into its field. Elements this tool does not
// know are shown as hex under their tag.
void Association(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    // DecodeApdu already consumed the tag, so it is read back one byte before the position to tell
    // the four PDUs apart.
    const uint8_t pdu = b.GetUInt8(b.Position() - 1);
    const uint32_t n = BerLength(b, "body");
    TQxByteBuffer body(b.Current(), n);
    // b is advanced past the whole body, so DecodeApdu returns the end of this PDU however the
    // elements decode.
    b.SetPosition(b.Position() + static_cast<int32_t>(n));
    const bool release = pdu == 0x62 || pdu == 0x63;
    // The mechanism decides whether the authentication value is a password (not shown); it is
    // looked up first, as nothing forces the mechanism name to come before the value.
    int mechanism = -1;
    {
        // The pre-scan walks its own buffer over the body bytes. The mechanism is tag 0x8B in an
        // aarq and 0x89 otherwise.
        TJson ignored = TJson::Object();
        TQxByteBuffer scan(body.Data(), static_cast<std::size_t>(body.Size()));
        try {
            // The walk stops at the first recognised mechanism. Any error ends it quietly, leaving
            // -1.
            while (scan.Available() > 0 && mechanism < 0) {
                const uint8_t tag = scan.GetUInt8();
                const uint32_t len = BerLength(scan, "element");
                if (tag == (pdu == 0x60 ? 0x8B : 0x89)) mechanism = Mechanism(TQxByteBuffer(scan.Current(), len), ignored);
                scan.SetPosition(scan.Position() + static_cast<int32_t>(len));
            }
        } catch (const std::exception&) {
            // The element walk below reports what is broken.
        }
    }
    // Each element is a tag, a BER length and a value. e covers exactly the value, and body moves
    // past it before decoding, so a decoder that reads less than len does not shift later
    // elements.
    while (body.Available() > 0) {
        const uint8_t tag = body.GetUInt8();
        const std::string where = "element " + Hex(&tag, 1);
        const uint32_t len = BerLength(body, where);
        TQxByteBuffer e(body.Current(), len);
        body.SetPosition(body.Position() + static_cast<int32_t>(len));
        // Errors inside an element are prefixed with "element" and its tag. Buffer reads past the
        // end of e become "cut off" with the reader's message.
        try {
            // Release PDUs know only the reason (0x80) and user information (0xBE); continue skips
            // the AARQ/AARE switch.
            if (release) {
                if (tag == 0x80) ReleaseReason(e, pdu, r);
                else if (tag == 0xBE) UserInformation(e, r, s);
                else r.Set("element_" + Hex(&tag, 1), TJson::Str(Hex(e.Data(), len)));
                continue;
            }
            // The same tag means different things in aarq and aare; e.g. 0xA2 is the called AP
            // title in a request but the result in a response.
            const bool request = pdu == 0x60;
            switch (tag) {
                case 0x80: r.Set("protocol_version", TJson::Str(Hex(e.Data(), len))); break;
                case 0xA1: ApplicationContext(e, r); break;
                case 0xBE: UserInformation(e, r, s); break;
                default:
                    if (request && tag == 0xA2) Title(e, "called_ap_title", r);
                    else if (request && tag == 0xA6) {
                        std::vector<uint8_t> t = Title(e, "calling_ap_title", r);
                        // Only an 8-byte calling AP title becomes ClientTitle, which Decipher uses
                        // for APDUs that FromClient marks as client-sent; other sizes are shown
                        // but not stored.
                        if (s.Keys && t.size() == 8) s.Keys->ClientTitle = t;
                    } else if (request && tag == 0xA7) Title(e, "calling_ae_qualifier", r);
                    else if (request && tag == 0xA9) r.Set("calling_ae_invocation_id", TJson::UInt(BerInteger(e, "calling AE invocation id")));
                    else if (request && tag == 0x8A) r.Set("acse_requirements", TJson::Str(Hex(e.Data(), len)));
                    else if (request && tag == 0x8B) Mechanism(e, r);
                    else if (request && tag == 0xAC) AuthenticationValue(e, mechanism, "calling_authentication_value", r);
                    else if (!request && tag == 0xA2) {
                        // e.g. 0 gives "accepted"; values above 2 give "unknown".
                        const uint32_t v = BerInteger(e, "result");
                        r.Set("result", TJson::UInt(v));
                        r.Set("result_text", TJson::Str(ResultName(v)));
                    } else if (!request && tag == 0xA3) Diagnostic(e, r);
                    else if (!request && tag == 0xA4) {
                        std::vector<uint8_t> t = Title(e, "responding_ap_title", r);
                        // An 8-byte responding AP title becomes MeterTitle, used for APDUs sent by
                        // the meter.
                        if (s.Keys && t.size() == 8) s.Keys->MeterTitle = t;
                    } else if (!request && tag == 0x88) r.Set("acse_requirements", TJson::Str(Hex(e.Data(), len)));
                    else if (!request && tag == 0x89) Mechanism(e, r);
                    else if (!request && tag == 0xAA) AuthenticationValue(e, mechanism, "responding_authentication_value", r);
                    else r.Set("element_" + Hex(&tag, 1), TJson::Str(Hex(e.Data(), len)));
                    break;
            }
        } catch (const TDumpError& x) {
            throw TDumpError(where + ": " + x.what());
        } catch (const std::exception& x) {
            throw TDumpError(where + ": cut off (" + std::string(x.what()) + ")");
        }
    }
}

// 5F 1F 04 00 and the three conformance octets; published examples also use the short tag form
// 5F 04 00 and the octets, which the engine accepts too.
void Conformance(TQxByteBuffer& b, TJson& r) {
    // The first byte is consumed here; an optional 0x1F is then peeked and skipped, so both tag
    // forms reach the 0x04 check.
    bool ok = b.GetUInt8() == 0x5F;
    if (ok && b.Available() > 0 && b.GetUInt8(b.Position()) == 0x1F) b.GetUInt8();
    // When the first byte was wrong, ok is false and no further byte is read before throwing.
    if (!ok || b.GetUInt8() != 0x04) throw TDumpError("conformance block does not start with 5F 1F 04 or 5F 04");
    // The unused-bits byte is read and not checked.
    b.GetUInt8();  // unused bits
    if (b.Available() < 3) throw TDumpError("conformance cut off");
    const uint32_t value = dlms::TQxAPDU::GetConformanceFromArray(b);
    static const char* const kFlags[24] = {
        "reserved-zero", "general-protection", "general-block-transfer", "read", "write", "unconfirmed-write",
        "delta-value-encoding", "reserved-seven", "attribute0-supported-with-set", "priority-mgmt-supported",
        "attribute0-supported-with-get", "block-transfer-with-get-or-read", "block-transfer-with-set-or-write",
        "block-transfer-with-action", "multiple-references", "information-report", "data-notification", "access",
        "parameterized-access", "get", "set", "selective-access", "event-notification", "action"};
    TJson flags = TJson::Array();
    // Bit i of value names kFlags[i]; e.g. a value with bits 3 and 4 set lists "read" and "write".
    for (unsigned i = 0; i < 24; ++i)
        if (value & (1u << i)) flags.Push(TJson::Str(kFlags[i]));
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    // Six hex digits from bit 20 down to bit 0, e.g. 0x00101D gives "0x00101D".
    for (int shift = 20; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
    r.Set("conformance", TJson::Str(text));
    r.Set("conformance_flags", std::move(flags));
}

void InitiateRequest(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    if (b.GetUInt8() != 0) {
        const uint32_t n = Length(b, "dedicated key");
        // A key is a secret: only its size is shown; deciphering ded- APDUs uses it.
        r.Set("dedicated_key", TJson::Str("(" + std::to_string(n) + " bytes, not shown)"));
        // Only a 16-byte dedicated key is stored, and only when s.Keys exists; its bytes are
        // skipped either way.
        if (s.Keys && n == 16) s.Keys->DedicatedKey.assign(b.Current(), b.Current() + n);
        b.SetPosition(b.Position() + static_cast<int32_t>(n));
    }
    // response-allowed is optional with a default: flag 0 means absent, giving true; otherwise the
    // next byte decides.
    r.Set("response_allowed", TJson::Bool(b.GetUInt8() == 0 ? true : b.GetUInt8() != 0));
    // Quality of service is present only when its flag byte is nonzero.
    if (b.GetUInt8() != 0) r.Set("quality_of_service", TJson::UInt(b.GetUInt8()));
    r.Set("dlms_version", TJson::UInt(b.GetUInt8()));
    Conformance(b, r);
    r.Set("max_receive_pdu_size", TJson::UInt(b.GetUInt16()));
}

void InitiateResponse(TQxByteBuffer& b, TJson& r, TStreamState&) {
    if (b.GetUInt8() != 0) r.Set("quality_of_service", TJson::UInt(b.GetUInt8()));
    r.Set("dlms_version", TJson::UInt(b.GetUInt8()));
    Conformance(b, r);
    r.Set("max_pdu_size", TJson::UInt(b.GetUInt16()));
    // 0x0007 is shown as logical-name and 0xFA00 as short-name referencing; other values are shown
    // only as a number.
    const uint16_t vaa = b.GetUInt16();
    r.Set("vaa_name", TJson::UInt(vaa));
    if (vaa == 0x0007) r.Set("referencing", TJson::Str("logical-names"));
    else if (vaa == 0xFA00) r.Set("referencing", TJson::Str("short-names"));
}

// ---- protected APDUs --------------------------------------------------------------------------

// Protected APDUs a client sends (the sender is the client); all others come from the meter.
bool FromClient(uint8_t tag) {
    // Decipher uses this to pick the stored title of the sender (from the AARQ or the AARE) when
    // the APDU does not carry one.
    switch (tag) {
        case 0x21: case 0x25: case 0x26: case 0xC8: case 0xC9: case 0xCB: case 0xD0: case 0xD1: case 0xD3:
            return true;
        default: return false;
    }
}

// The ded- tags and general-ded-ciphering select the dedicated key when one was learned.
bool Dedicated(uint8_t tag) { return (tag >= 0xD0 && tag <= 0xD7) || tag == 0xDC; }

// Authenticates and deciphers one protected APDU (pdu[0, size), from its tag) and decodes the plain
// APDU into r["deciphered"]. TDumpError says why it could not.
void Decipher(const uint8_t* pdu, std::size_t size, uint8_t sc, const std::vector<uint8_t>& carried, TJson& r,
              TStreamState& s) {
    // Title precedence: the one carried in the APDU, then the AARQ or AARE title by direction,
    // then the --system-title option; titleFrom records which one was used, for the messages.
    const uint8_t tag = pdu[0];
    const TDumpKeys& k = *s.Keys;
    std::vector<uint8_t> title = carried;
    const char* titleFrom = "apdu";
    if (title.empty()) {
        title = FromClient(tag) ? k.ClientTitle : k.MeterTitle;
        titleFrom = FromClient(tag) ? "aarq" : "aare";
    }
    if (title.empty()) {
        title = k.SystemTitle;
        titleFrom = "option";
    }
    if (title.empty())
        throw TDumpError("cannot decipher without the sender's system title: give --system-title");
    // Security-control bit 0x10 marks an authenticated APDU, which cannot be checked without an
    // authentication key.
    if ((sc & 0x10) != 0 && k.AuthenticationKey.empty())
        throw TDumpError("cannot check an authenticated APDU without --auth-key");
    // Without a learned dedicated key, ded- APDUs fall back to the block cipher key.
    const bool dedicated = Dedicated(tag) && !k.DedicatedKey.empty();
    const std::vector<uint8_t>& key = dedicated ? k.DedicatedKey : k.BlockCipherKey;

    dlms::TAesGcmParameter p = dlms::TAesGcmParameter::Create(title, key, k.AuthenticationKey);
    TQxByteBuffer whole(pdu, size);
    dlms::TBytes plain;
    try {
        plain = dlms::DecryptPdu(p, whole);
    } catch (const std::exception& x) {
        const std::string why = x.what();
        // The library's tag-mismatch message is matched by its exact text to give a specific hint;
        // other messages are passed through.
        if (why == "Decrypt failed. Invalid tag.")
            throw TDumpError(std::string("authentication failed: the tag does not match; wrong ") +
                             (dedicated ? "dedicated key" : "--key") + ", --auth-key or system title (" +
                             titleFrom + ")");
        throw TDumpError("cannot decipher: " + why);
    }
    r.Set("deciphered_with", TJson::Str(std::string(dedicated ? "dedicated key" : "block cipher key") +
                                        ", system title " + Hex(title.data(), title.size()) + " (" + titleFrom +
                                        ")"));
    TJson inner = TJson::Object();
    std::size_t used = 0;
    try {
        // With encryption only (sc & 0x30 == 0x20) a wrong key yields garbage that first fails
        // here, hence the added note.
        used = DecodeApdu(plain.data(), plain.size(), inner, s);
    } catch (const TDumpError& x) {
        throw TDumpError(std::string("deciphered content: ") + x.what() +
                         ((sc & 0x30) == 0x20 ? " (encryption only: a wrong key is not detected before this)" : ""));
    }
    // Plain bytes after the decoded APDU are shown instead of failing.
    if (used < plain.size()) inner.Set("trailing", TJson::Str(Hex(plain.data() + used, plain.size() - used)));
    r.Set("deciphered", std::move(inner));
}


// The protected content after the tag (and, in the general forms, the system title): A-XDR length,
// security control byte, invocation counter, data and tag. Given a block cipher key it is
// authenticated and deciphered, and the plain APDU decoded.
void Protected(TQxByteBuffer& b, TJson& r, TStreamState& s, int32_t start, const std::vector<uint8_t>& carried) {
    // start is the tag's position; the tag is read back to name the APDU in Problems.
    const uint8_t tag = b.GetUInt8(start);
    const uint32_t n = Length(b, "ciphered content");
    const uint8_t* content = b.Current();
    uint8_t sc = 0;
    // The security control and counter are shown from the raw content even without keys; e.g.
    // content 30 00 00 00 2A gives control 0x30 and counter 42.
    if (n > 0) {
        sc = content[0];
        r.Set("security_control", TJson::UInt(sc));
        r.Set("security", TJson::Str(dlms::SecurityToString(sc)));
    }
    if (n >= 5) {
        const uint32_t ic = static_cast<uint32_t>(content[1]) << 24 | static_cast<uint32_t>(content[2]) << 16 |
                            static_cast<uint32_t>(content[3]) << 8 | content[4];
        r.Set("invocation_counter", TJson::UInt(ic));
    }
    r.Set("ciphered", TJson::Str(TakeHex(b, n)));
    const int32_t end = b.Position();
    // Without a block cipher key, the APDU is shown ciphered only.
    if (s.Keys == nullptr || s.Keys->BlockCipherKey.empty()) return;

    try {
        // The whole APDU is passed, from its tag to the end of the ciphered content.
        Decipher(b.Data() + start, static_cast<std::size_t>(end - start), sc, carried, r, s);
    } catch (const TDumpError& x) {
        // The APDU's length is known: what follows it is still decoded.
        r.Set("decipher_error", TJson::Str(x.what()));
        // The error is kept in the record and in s.Keys->Problems, and the decode of this APDU
        // succeeds.
        s.Keys->Problems.push_back(std::string(ApduName(tag)) + ": " + x.what());
    }
}

// glo- and ded- APDUs.
void Ciphered(TQxByteBuffer& b, TJson& r, TStreamState& s) { Protected(b, r, s, b.Position() - 1, {}); }

// general-glo- and general-ded-ciphering: the sender's system title travels with the APDU.
void GeneralGloCiphering(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    // start points at the tag, before the title; the title read here is passed on as carried, so
    // Decipher prefers it over stored ones.
    const int32_t start = b.Position() - 1;
    const uint32_t n = Length(b, "system title");
    std::vector<uint8_t> title(b.Current(), b.Current() + n);
    r.Set("system_title", TJson::Str(TakeHex(b, n)));
    Protected(b, r, s, start, title);
}

void GeneralBlockTransfer(TQxByteBuffer& b, TJson& r, TStreamState&) {
    // Control byte: bit 7 last block, bit 6 streaming, low six bits window size; e.g. 0x81 gives
    // last, not streaming, window 1. The blocks are shown as hex and not joined.
    uint8_t control = b.GetUInt8();
    r.Set("last_block", TJson::Bool((control & 0x80) != 0));
    r.Set("streaming", TJson::Bool((control & 0x40) != 0));
    r.Set("window_size", TJson::UInt(control & 0x3F));
    r.Set("block_number", TJson::UInt(b.GetUInt16()));
    r.Set("block_number_ack", TJson::UInt(b.GetUInt16()));
    r.Set("block_data", TJson::Str(TakeHex(b, Length(b, "block data"))));
}

void Gateway(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    // A network id and a counted physical address precede the wrapped APDU.
    r.Set("network_id", TJson::UInt(b.GetUInt8()));
    r.Set("physical_address", TJson::Str(TakeHex(b, Length(b, "physical address"))));
    TJson inner = TJson::Object();
    // The rest is decoded as a nested APDU with the same state. b moves only by what it used, so
    // trailing bytes stay unread and DecodeApdu returns less than the size.
    std::size_t used = DecodeApdu(b.Current(), static_cast<std::size_t>(b.Available()), inner, s);
    b.SetPosition(b.Position() + static_cast<int32_t>(used));
    r.Set("inner", std::move(inner));
}

// Known APDU tags.
const TApduKind kApdus[] = {
    {0x01, "initiate-request", InitiateRequest},
    {0x05, "read-request", nullptr},
    {0x06, "write-request", nullptr},
    {0x08, "initiate-response", InitiateResponse},
    {0x0C, "read-response", nullptr},
    {0x0D, "write-response", nullptr},
    {0x0E, "confirmed-service-error", ConfirmedServiceError},
    {0x0F, "data-notification", DataNotification},
    {0x16, "unconfirmed-write-request", nullptr},
    {0x18, "information-report-request", nullptr},
    {0x21, "glo-initiate-request", Ciphered},
    {0x25, "glo-read-request", Ciphered},
    {0x26, "glo-write-request", Ciphered},
    {0x28, "glo-initiate-response", Ciphered},
    {0x2C, "glo-read-response", Ciphered},
    {0x2D, "glo-write-response", Ciphered},
    {0x60, "aarq", Association},
    {0x61, "aare", Association},
    {0x62, "rlrq", Association},
    {0x63, "rlre", Association},
    {0xC0, "get-request", GetRequest},
    {0xC1, "set-request", SetRequest},
    {0xC2, "event-notification-request", nullptr},
    {0xC3, "action-request", ActionRequest},
    {0xC4, "get-response", GetResponse},
    {0xC5, "set-response", SetResponse},
    {0xC7, "action-response", ActionResponse},
    {0xC8, "glo-get-request", Ciphered},
    {0xC9, "glo-set-request", Ciphered},
    {0xCA, "glo-event-notification-request", Ciphered},
    {0xCB, "glo-action-request", Ciphered},
    {0xCC, "glo-get-response", Ciphered},
    {0xCD, "glo-set-response", Ciphered},
    {0xCF, "glo-action-response", Ciphered},
    {0xD0, "ded-get-request", Ciphered},
    {0xD1, "ded-set-request", Ciphered},
    {0xD2, "ded-event-notification-request", Ciphered},
    {0xD3, "ded-action-request", Ciphered},
    {0xD4, "ded-get-response", Ciphered},
    {0xD5, "ded-set-response", Ciphered},
    {0xD7, "ded-action-response", Ciphered},
    {0xD8, "exception-response", ExceptionResponse},
    {0xD9, "access-request", nullptr},
    {0xDA, "access-response", nullptr},
    {0xDB, "general-glo-ciphering", GeneralGloCiphering},
    {0xDC, "general-ded-ciphering", GeneralGloCiphering},
    {0xDD, "general-ciphering", nullptr},
    {0xDF, "general-signing", nullptr},
    {0xE0, "general-block-transfer", GeneralBlockTransfer},
    {0xE6, "gateway-request", Gateway},
    {0xE7, "gateway-response", Gateway},
};

// Linear search over the table; returns nullptr for unknown tags.
const TApduKind* FindApdu(uint8_t tag) {
    for (const auto& k : kApdus)
        if (k.Tag == tag) return &k;
    return nullptr;
}

// Gateway APDUs nest; a chain of them is bounded like nested data.
thread_local int tDepth = 0;

}  // namespace

// nullptr for tags not in the table.
const char* ApduName(uint8_t tag) {
    const TApduKind* k = FindApdu(tag);
    return k ? k->Name : nullptr;
}

// Returns the bytes consumed, counting the tag; callers compare it with the size to find trailing
// data.
std::size_t DecodeApdu(const uint8_t* data, std::size_t size, TJson& record, TStreamState& state) {
    if (size == 0) throw TDumpError("empty APDU");
    const TApduKind* kind = FindApdu(data[0]);
    if (!kind) throw TDumpError("unknown APDU tag 0x" + Hex(data, 1));
    record.Set("apdu", TJson::Str(kind->Name));
    record.Set("tag", TJson::UInt(kind->Tag));
    TQxByteBuffer b(data, size);
    // Decoders start right after the tag; those that need the tag read it back at Position() - 1.
    b.SetPosition(1);
    if (!kind->Decode) {
        record.Set("body", TJson::Str(RestHex(b)));
        return size;
    }
    // The depth limit applies only to tags with a decoder. The guard decrements on both normal
    // return and exception, so an error does not leave tDepth raised.
    if (tDepth >= 8) throw TDumpError("gateway APDUs nested too deep");
    struct TDepthGuard {
        TDepthGuard() { ++tDepth; }
        ~TDepthGuard() { --tDepth; }
    } guard;
    // Each level adds its APDU name to the message, so a failure inside nested APDUs reads as a
    // chain of names, outermost first.
    try {
        kind->Decode(b, record, state);
    } catch (const TDumpError& e) {
        throw TDumpError(std::string(kind->Name) + ": " + e.what());
    } catch (const std::exception& e) {
        // The buffer's readers name the read that ran out of bytes ("GetUInt8", "getUInt32", ...).
        throw TDumpError(std::string(kind->Name) + ": cut off at " + Offset(b) + " (" + e.what() + ")");
    }
    // Position counts from the tag, so it equals the bytes consumed.
    return static_cast<std::size_t>(b.Position());
}

}  // namespace dlmsdump
