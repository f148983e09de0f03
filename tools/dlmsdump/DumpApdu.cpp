#include "tools/dlmsdump/DumpApdu.h"

#include <exception>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxExceptions.h"
#include "tools/dlmsdump/DumpData.h"

namespace dlmsdump {

using dlms::TQxByteBuffer;

namespace {

// Raw data of all blocks of one transfer is kept up to this size; beyond it the transfer is
// shown block by block only (a log of a very long transfer must not exhaust memory).
constexpr std::size_t kMaxJoinedBlocks = 16u << 20;

using TDecoder = void (*)(TQxByteBuffer& b, TJson& r, TStreamState& s);

struct TApduKind {
    uint8_t Tag;
    const char* Name;
    TDecoder Decode;  // nullptr: named, body shown as hex
};

std::string Offset(const TQxByteBuffer& b) { return "offset " + std::to_string(b.Position()); }

uint32_t Length(TQxByteBuffer& b, const char* what) {
    uint32_t n = 0;
    if (!dlms::TQxCommon::TryGetObjectCount(b, n)) throw TDumpError(std::string(what) + " length cut off");
    if (n > static_cast<uint32_t>(b.Available()))
        throw TDumpError(std::string(what) + " of " + std::to_string(n) + " bytes, only " +
                         std::to_string(b.Available()) + " left");
    return n;
}

std::string TakeHex(TQxByteBuffer& b, uint32_t n) {
    std::string s = Hex(b.Current(), n);
    b.SetPosition(b.Position() + static_cast<int32_t>(n));
    return s;
}

std::string RestHex(TQxByteBuffer& b) { return TakeHex(b, static_cast<uint32_t>(b.Available())); }

void InvokeId(TQxByteBuffer& b, TJson& r) {
    uint8_t v = b.GetUInt8();
    r.Set("invoke_id", TJson::UInt(v & 0x0F));
    r.Set("priority", TJson::Str(v & 0x80 ? "high" : "normal"));
    r.Set("service_class", TJson::Str(v & 0x40 ? "confirmed" : "unconfirmed"));
}

void Result(TJson& r, int code, const char* key = "result") {
    r.Set(key, TJson::UInt(static_cast<unsigned>(code)));
    r.Set(std::string(key) + "_text", TJson::Str(DataAccessResultName(code)));
}

// class id, logical name, attribute or method id
TJson Descriptor(TQxByteBuffer& b, const char* member) {
    TJson d = TJson::Object();
    d.Set("class_id", TJson::UInt(b.GetUInt16()));
    if (b.Available() < 6) throw TDumpError("logical name cut off");
    d.Set("logical_name", TJson::Str(dlms::TQxCommon::ToLogicalName(b.Current(), 6)));
    b.SetPosition(b.Position() + 6);
    d.Set(member, TJson::Int(b.GetInt8()));
    return d;
}

void AccessSelection(TQxByteBuffer& b, TJson& d) {
    if (b.GetUInt8() == 0) return;
    d.Set("selector", TJson::UInt(b.GetUInt8()));
    d.Set("access_parameters", DecodeData(b));
}

void DataBlock(TQxByteBuffer& b, TJson& r) {
    r.Set("last_block", TJson::Bool(b.GetUInt8() != 0));
    r.Set("block_number", TJson::UInt(b.GetUInt32()));
    r.Set("raw_data", TJson::Str(TakeHex(b, Length(b, "raw data"))));
}

void RequestType(TJson& r, uint8_t type, std::initializer_list<const char*> names) {
    r.Set("request_type", TJson::Str(type >= 1 && type <= names.size() ? *(names.begin() + (type - 1))
                                                                        : "type " + std::to_string(type)));
}

// ---- get ------------------------------------------------------------------------------------

void GetRequest(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "next", "with-list"});
    InvokeId(b, r);
    if (type == 1) {
        TJson d = Descriptor(b, "attribute");
        AccessSelection(b, d);
        r.Set("descriptor", std::move(d));
    } else if (type == 2) {
        r.Set("block_number", TJson::UInt(b.GetUInt32()));
    } else if (type == 3) {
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

void GetResponse(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    uint8_t type = b.GetUInt8();
    RequestType(r, type, {"normal", "with-datablock", "with-list"});
    InvokeId(b, r);
    if (type == 1) {
        uint8_t choice = b.GetUInt8();
        if (choice == 0) r.Set("data", DecodeData(b));
        else Result(r, b.GetUInt8());
    } else if (type == 2) {
        bool last = b.GetUInt8() != 0;
        uint32_t block = b.GetUInt32();
        r.Set("last_block", TJson::Bool(last));
        r.Set("block_number", TJson::UInt(block));
        if (b.GetUInt8() != 0) {
            Result(r, b.GetUInt8());
            s.Blocks.clear();
            s.NextBlock = 0;
            return;
        }
        uint32_t n = Length(b, "raw data");
        r.Set("raw_data", TJson::Str(Hex(b.Current(), n)));
        // A transfer starts with the first block the meter sends (meters count from 0 or 1).
        if (s.NextBlock == 0 || block != s.NextBlock) {
            if (s.NextBlock != 0) r.Set("block_warning", TJson::Str("expected block " + std::to_string(s.NextBlock) +
                                                                        ", earlier blocks dropped"));
            s.Blocks.clear();
            s.BlockCount = 0;
        }
        if (s.Blocks.size() + n <= kMaxJoinedBlocks) s.Blocks.insert(s.Blocks.end(), b.Current(), b.Current() + n);
        else s.Blocks.clear();
        ++s.BlockCount;
        b.SetPosition(b.Position() + static_cast<int32_t>(n));
        s.NextBlock = block + 1;
        if (last) {
            s.NextBlock = 0;
            if (!s.Blocks.empty()) {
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
        case 1:
        case 2: {
            TJson d = Descriptor(b, "attribute");
            AccessSelection(b, d);
            r.Set("descriptor", std::move(d));
            if (type == 1) r.Set("data", DecodeData(b));
            else DataBlock(b, r);
            break;
        }
        case 3: DataBlock(b, r); break;
        case 4: {
            descriptors();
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
    auto methods = [&]() {
        uint32_t n = Length(b, "method list");
        TJson list = TJson::Array();
        for (uint32_t i = 0; i < n; ++i) list.Push(Descriptor(b, "method"));
        r.Set("descriptors", std::move(list));
    };
    switch (type) {
        case 1:
            r.Set("descriptor", Descriptor(b, "method"));
            if (b.GetUInt8() != 0) r.Set("data", DecodeData(b));
            break;
        case 2: r.Set("block_number", TJson::UInt(b.GetUInt32())); break;
        case 3: {
            methods();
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
        case 6: DataBlock(b, r); break;
        default: throw TDumpError("unknown action-request type " + std::to_string(type));
    }
}

void ActionResult(TQxByteBuffer& b, TJson& r) {
    uint8_t result = b.GetUInt8();
    r.Set("result", TJson::UInt(result));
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
    if (service == 6 && b.Available() >= 4) {
        counter = b.GetUInt32();
        r.Set("invocation_counter", TJson::UInt(counter));
    }
    r.Set("state_error", TJson::UInt(state));
    r.Set("service_error", TJson::UInt(service));
    r.Set("message", TJson::Str(dlms::TQxDLMSExceptionResponse(state, service, counter).what()));
}

void ConfirmedServiceError(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t service = b.GetUInt8();
    uint8_t errorClass = b.GetUInt8();
    uint8_t value = b.GetUInt8();
    r.Set("service", TJson::UInt(service));
    r.Set("error_class", TJson::UInt(errorClass));
    r.Set("error_value", TJson::UInt(value));
    r.Set("message", TJson::Str(dlms::TQxDLMSConfirmedServiceError(service, errorClass, value).what()));
}

void DataNotification(TQxByteBuffer& b, TJson& r, TStreamState&) {
    r.Set("long_invoke_id", TJson::UInt(b.GetUInt32()));
    uint32_t n = Length(b, "time stamp");
    if (n > 0) {
        TJson time = TJson::Object();
        time.Set("hex", TJson::Str(Hex(b.Current(), n)));
        if (n == 12) {
            try {
                TQxByteBuffer t(b.Current(), n);
                time.Set("date_time", TJson::Str(dlms::TQxDateTime::ReadDateTime(t)->ToIsoString()));
            } catch (const std::exception&) {
            }
        }
        b.SetPosition(b.Position() + static_cast<int32_t>(n));
        r.Set("time", std::move(time));
    }
    r.Set("data", DecodeData(b));
}

// BER-encoded association PDUs (AARQ, AARE, RLRQ, RLRE): the body is shown as hex.
void BerBody(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint32_t n = b.GetUInt8();
    if (n == 0x81) n = b.GetUInt8();
    else if (n == 0x82) n = b.GetUInt16();
    else if (n > 0x80) throw TDumpError("unsupported length form " + std::to_string(n));
    if (n > static_cast<uint32_t>(b.Available()))
        throw TDumpError("body of " + std::to_string(n) + " bytes, only " + std::to_string(b.Available()) + " left");
    r.Set("body", TJson::Str(TakeHex(b, n)));
}

// Ciphered APDUs: an A-XDR length and the protected content (shown, not deciphered).
void Ciphered(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint32_t n = Length(b, "ciphered content");
    if (n > 0) r.Set("security_control", TJson::UInt(b.GetUInt8(b.Position())));
    r.Set("ciphered", TJson::Str(TakeHex(b, n)));
}

void GeneralGloCiphering(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    r.Set("system_title", TJson::Str(TakeHex(b, Length(b, "system title"))));
    Ciphered(b, r, s);
}

void GeneralBlockTransfer(TQxByteBuffer& b, TJson& r, TStreamState&) {
    uint8_t control = b.GetUInt8();
    r.Set("last_block", TJson::Bool((control & 0x80) != 0));
    r.Set("streaming", TJson::Bool((control & 0x40) != 0));
    r.Set("window_size", TJson::UInt(control & 0x3F));
    r.Set("block_number", TJson::UInt(b.GetUInt16()));
    r.Set("block_number_ack", TJson::UInt(b.GetUInt16()));
    r.Set("block_data", TJson::Str(TakeHex(b, Length(b, "block data"))));
}

void Gateway(TQxByteBuffer& b, TJson& r, TStreamState& s) {
    r.Set("network_id", TJson::UInt(b.GetUInt8()));
    r.Set("physical_address", TJson::Str(TakeHex(b, Length(b, "physical address"))));
    TJson inner = TJson::Object();
    std::size_t used = DecodeApdu(b.Current(), static_cast<std::size_t>(b.Available()), inner, s);
    b.SetPosition(b.Position() + static_cast<int32_t>(used));
    r.Set("inner", std::move(inner));
}

// Known APDU tags. Decoders for further PDUs (association, deciphered content) are added here.
const TApduKind kApdus[] = {
    {0x01, "initiate-request", nullptr},
    {0x05, "read-request", nullptr},
    {0x06, "write-request", nullptr},
    {0x08, "initiate-response", nullptr},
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
    {0x60, "aarq", BerBody},
    {0x61, "aare", BerBody},
    {0x62, "rlrq", BerBody},
    {0x63, "rlre", BerBody},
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

const TApduKind* FindApdu(uint8_t tag) {
    for (const auto& k : kApdus)
        if (k.Tag == tag) return &k;
    return nullptr;
}

// Gateway APDUs nest; a chain of them is bounded like nested data.
thread_local int tDepth = 0;

}  // namespace

const char* ApduName(uint8_t tag) {
    const TApduKind* k = FindApdu(tag);
    return k ? k->Name : nullptr;
}

std::size_t DecodeApdu(const uint8_t* data, std::size_t size, TJson& record, TStreamState& state) {
    if (size == 0) throw TDumpError("empty APDU");
    const TApduKind* kind = FindApdu(data[0]);
    if (!kind) throw TDumpError("unknown APDU tag 0x" + Hex(data, 1));
    record.Set("apdu", TJson::Str(kind->Name));
    record.Set("tag", TJson::UInt(kind->Tag));
    TQxByteBuffer b(data, size);
    b.SetPosition(1);
    if (!kind->Decode) {
        record.Set("body", TJson::Str(RestHex(b)));
        return size;
    }
    if (tDepth >= 8) throw TDumpError("gateway APDUs nested too deep");
    struct TDepthGuard {
        TDepthGuard() { ++tDepth; }
        ~TDepthGuard() { --tDepth; }
    } guard;
    try {
        kind->Decode(b, record, state);
    } catch (const TDumpError& e) {
        throw TDumpError(std::string(kind->Name) + ": " + e.what());
    } catch (const std::exception& e) {
        // The buffer's readers name the read that ran out of bytes ("GetUInt8", "getUInt32", ...).
        throw TDumpError(std::string(kind->Name) + ": cut off at " + Offset(b) + " (" + e.what() + ")");
    }
    return static_cast<std::size_t>(b.Position());
}

}  // namespace dlmsdump
