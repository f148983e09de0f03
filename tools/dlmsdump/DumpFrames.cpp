/*
 * Splits a capture into HDLC frames, wrapper frames or back-to-back bare APDUs, and turns each
 * into a record. Run scans the input once; the first 0x7E flag switches it to HDLC for the rest of
 * the input. Hdlc checks header and checksums, and Information strips the LLC header, joins
 * segments and passes the APDU to DecodeApdu. Each (source, destination) direction keeps its own
 * TStreamState in Streams, so the two sides' segments and block transfers never mix, while all
 * states point at the walker's one TDumpKeys. Problems carry their frame's offset, and DumpBytes
 * finally adds segment chains that never ended.
 */
#include "tools/dlmsdump/DumpFrames.h"

#include <exception>
#include <map>
#include <utility>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxFCS16.h"
#include "tools/dlmsdump/DumpApdu.h"
#include "tools/dlmsdump/DumpData.h"

namespace dlmsdump {

namespace {

using TDirection = std::pair<uint32_t, uint32_t>;  // source, destination

// Segments of one PDU are joined up to this size; a longer chain is reported and dropped.
constexpr std::size_t kMaxJoinedSegments = 16u << 20;

// In is held by reference, so the walker must not outlive the bytes given to DumpBytes. Keys is
// the walker's own copy: the decoders fill its Problems, and KeyProblems drains them.
struct TWalker {
    const std::vector<uint8_t>& In;
    TDumpOutput Out;
    std::map<TDirection, TStreamState> Streams;
    TDumpKeys Keys;

    TWalker(const std::vector<uint8_t>& in, TDumpKeys keys) : In(in), Keys(std::move(keys)) {}

    // operator[] creates a state on first use. The Keys pointer is set on every call so that fresh
    // states also point at this walker's keys. Bare APDUs all share the (0, 0) state.
    TStreamState& Stream(uint32_t src, uint32_t dest) {
        TStreamState& s = Streams[{src, dest}];
        s.Keys = &Keys;
        return s;
    }

    void Problem(std::size_t offset, const std::string& text) {
        Out.Problems.push_back("offset " + std::to_string(offset) + ": " + text);
    }

    // I-frames have bit 0 clear and S-frames end in binary 01. U-frames are matched with the P/F
    // bit 0x10 masked off, so SNRM sent as 93 and UA sent as 73 map to 83 and 63.
    static std::string FrameName(uint8_t c) {
        if ((c & 1) == 0) return "I";
        if ((c & 3) == 1) {
            switch (c & 0x0F) {
                case 0x01: return "RR";
                case 0x05: return "RNR";
                case 0x09: return "REJ";
                default: return "SREJ";
            }
        }
        switch (c & 0xEF) {
            case 0x83: return "SNRM";
            case 0x43: return "DISC";
            case 0x63: return "UA";
            case 0x0F: return "DM";
            case 0x07: return "DM";  // the other "disconnected" answer some meters send
            case 0x87: return "FRMR";
            case 0x03: return "UI";
            default: return "U";
        }
    }

    // SNRM and UA information: 81 80 length, then id / length / value groups.
    static TJson LinkParameters(const uint8_t* p, std::size_t n) {
        // The group length byte must cover exactly the rest of the information. A mismatch, a
        // value longer than four bytes, a group running past the end or a stray last byte gives
        // null, and the caller then leaves link_parameters out. Values are big-endian, so 05 02 00
        // 80 is max_info_tx 128.
        if (n < 3 || p[0] != 0x81 || p[1] != 0x80 || p[2] != n - 3) return TJson();
        TJson params = TJson::Object();
        std::size_t i = 3;
        while (i + 2 <= n) {
            uint8_t id = p[i], len = p[i + 1];
            if (len > 4 || i + 2 + len > n) return TJson();
            uint32_t v = 0;
            for (std::size_t k = 0; k < len; ++k) v = (v << 8) | p[i + 2 + k];
            const char* name = id == 5 ? "max_info_tx" : id == 6 ? "max_info_rx" : id == 7 ? "window_tx"
                             : id == 8 ? "window_rx" : nullptr;
            params.Set(name ? name : "parameter_" + std::to_string(id), TJson::UInt(v));
            i += 2 + len;
        }
        return i == n ? params : TJson();
    }

    // Deciphering problems of the APDU just decoded, at its offset.
    void KeyProblems(std::size_t offset) {
        for (const std::string& p : Keys.Problems) Problem(offset, p);
        Keys.Problems.clear();
    }

    // The APDU in pdu, decoded into record; problems carry the frame's offset.
    void Apdu(std::size_t offset, const uint8_t* pdu, std::size_t n, TJson& record, TStreamState& state) {
        // TFlush's destructor reports the deciphering problems on every exit from this method.
        // They are listed after this APDU's own trailing or error problem.
        struct TFlush {
            TWalker& W;
            std::size_t Offset;
            ~TFlush() { W.KeyProblems(Offset); }
        } flush{*this, offset};
        try {
            std::size_t used = DecodeApdu(pdu, n, record, state);
            // Bytes left after a decoded APDU are not decoded as another APDU. They are kept in
            // the record as hex and reported.
            if (used < n) {
                record.Set("trailing", TJson::Str(Hex(pdu + used, n - used)));
                Problem(offset, std::to_string(n - used) + " bytes after the APDU");
            }
        } catch (const std::exception& e) {
            record.Set("error", TJson::Str(e.what()));
            Problem(offset, e.what());
        }
    }

    // Parses the HDLC frame whose opening flag is at `start`. Returns the index of its closing
    // flag, or 0 when there is no frame there (a problem has been reported).
    std::size_t Hdlc(std::size_t start) {
        const std::size_t size = In.size();
        // Nine bytes is the smallest frame: two flags around the seven bytes of a length-7 frame.
        if (size - start < 9) {
            Problem(start, "HDLC frame cut off: " + std::to_string(size - start) + " bytes from the flag");
            return 0;
        }
        const uint8_t format = In[start + 1];
        if ((format & 0xF0) != 0xA0) {
            Problem(start, "not an HDLC frame: format byte " + Hex(&format, 1) + " (expected A0 to AF)");
            return 0;
        }
        // The low three bits of the format byte are the top of an eleven-bit length that counts
        // the bytes between the flags. A0 19 gives 25, and A2 00 gives 512.
        const std::size_t length = (static_cast<std::size_t>(format & 7) << 8) | In[start + 2];
        if (length < 7) {
            Problem(start, "HDLC frame length " + std::to_string(length) + " is too short for a header");
            return 0;
        }
        // For example, with length 7 and the flag at offset 0, the closing flag must sit at offset
        // 8.
        const std::size_t close = start + length + 1;
        if (close >= size) {
            Problem(start, "HDLC frame cut off: length says " + std::to_string(length) + " bytes, only " +
                               std::to_string(size - start - 1) + " follow the flag");
            return 0;
        }
        if (In[close] != 0x7E) {
            Problem(start, "HDLC frame of length " + std::to_string(length) + " has no closing flag at offset " +
                               std::to_string(close) + " (found " + Hex(&In[close], 1) + ")");
            return 0;
        }
        TJson r = TJson::Object();
        r.Set("kind", TJson::Str("hdlc"));
        r.Set("offset", TJson::UInt(start));
        r.Set("length", TJson::UInt(length));
        const bool segmented = (format & 0x08) != 0;
        r.Set("segmented", TJson::Bool(segmented));

        // Addresses and control, bounded by the frame (the closing flag is never part of them).
        dlms::TQxByteBuffer frame(&In[start + 1], length);
        // The buffer spans format through FCS. Position 2 skips the format and length bytes, so
        // the two addresses are read next.
        frame.SetPosition(2);
        uint32_t dest = 0, src = 0;
        try {
            dest = dlms::TQxDLMS::GetHDLCAddress(frame);
            src = dlms::TQxDLMS::GetHDLCAddress(frame);
        } catch (const std::exception& e) {
            Problem(start, std::string("HDLC address cannot be read (") + e.what() + ")");
            return 0;
        }
        // headerEnd counts format, length, both addresses and control, and the HCS follows at
        // body[headerEnd]. With one-byte addresses it is 5, so a length-7 frame has no information
        // and its HCS is also its FCS.
        const std::size_t headerEnd = static_cast<std::size_t>(frame.Position()) + 1;  // after control
        // Either the frame ends right after the HCS, or it must also hold a two-byte FCS; a length
        // of headerEnd + 3 fits neither case.
        if (headerEnd + 2 > length || (headerEnd + 2 != length && headerEnd + 4 > length)) {
            Problem(start, "HDLC frame of length " + std::to_string(length) + " is too short for its header");
            return 0;
        }
        const uint8_t control = frame.GetUInt8();
        r.Set("dest", TJson::UInt(dest));
        r.Set("src", TJson::UInt(src));
        r.Set("control", TJson::UInt(control));
        const std::string name = FrameName(control);
        r.Set("frame", TJson::Str(name));
        if ((control & 1) == 0) {
            r.Set("ns", TJson::UInt((control >> 1) & 7));
            r.Set("nr", TJson::UInt(control >> 5));
        } else if ((control & 3) == 1) {
            r.Set("nr", TJson::UInt(control >> 5));
        }
        r.Set("pf", TJson::Bool((control & 0x10) != 0));

        const uint8_t* body = &In[start + 1];
        const uint16_t hcs = dlms::TQxFCS16::CountFCS16(body, headerEnd);
        const bool hcsOk = hcs == ((body[headerEnd] << 8) | body[headerEnd + 1]);
        // A length of exactly headerEnd + 4 also counts as information. It gives n = 0, which is
        // shown as empty hex and passed on.
        const bool hasInfo = headerEnd + 2 < length;
        bool fcsOk = hcsOk;
        if (hasInfo) {
            const uint16_t fcs = dlms::TQxFCS16::CountFCS16(body, length - 2);
            fcsOk = fcs == ((body[length - 2] << 8) | body[length - 1]);
        }
        r.Set("hcs_ok", TJson::Bool(hcsOk));
        r.Set("fcs_ok", TJson::Bool(fcsOk));
        if (!hcsOk) Problem(start, "HDLC frame: wrong HCS (header check sequence)");
        else if (!fcsOk) Problem(start, "HDLC frame: wrong FCS (frame check sequence)");

        if (hasInfo) {
            const uint8_t* info = body + headerEnd + 2;
            std::size_t n = length - headerEnd - 4;
            r.Set("info", TJson::Str(Hex(info, n)));
            // Frames failing either check are recorded but their information is not decoded, so
            // they leave segment and block state untouched.
            if (hcsOk && fcsOk) Information(start, name, control, segmented, src, dest, info, n, r);
        }
        Out.Records.push_back(std::move(r));
        return close;
    }

    void Information(std::size_t start, const std::string& name, uint8_t control, bool segmented, uint32_t src,
                     uint32_t dest, const uint8_t* info, std::size_t n, TJson& r) {
        if (name == "SNRM" || name == "UA") {
            TJson params = LinkParameters(info, n);
            if (!params.IsNull()) r.Set("link_parameters", std::move(params));
            return;
        }
        if ((control & 1) != 0 && name != "UI") return;  // S- and other U-frames carry no APDU
        TStreamState& state = Stream(src, dest);
        // The LLC header is only looked for before a chain starts. Later segments continue the
        // APDU bytes and are not stripped.
        bool first = state.SegmentCount == 0;
        if (first && n >= 3 && info[0] == 0xE6 && (info[1] == 0xE6 || info[1] == 0xE7) && info[2] == 0x00) {
            r.Set("llc", TJson::Str(info[1] == 0xE6 ? "request" : "reply"));
            info += 3;
            n -= 3;
        }
        // The format's segmentation bit means that more segments follow. The last segment of a
        // chain is therefore the frame with the bit clear while SegmentCount is above zero, and
        // its bytes are appended before the joined PDU is decoded.
        if (segmented || state.SegmentCount > 0) {
            // An oversized chain is dropped together with this frame's bytes; the next segmented
            // frame starts a new chain.
            if (state.Segments.size() + n > kMaxJoinedSegments) {
                Problem(start, "HDLC segments of one PDU exceed " + std::to_string(kMaxJoinedSegments) + " bytes");
                state.Segments.clear();
                state.SegmentCount = 0;
                return;
            }
            state.Segments.insert(state.Segments.end(), info, info + n);
            ++state.SegmentCount;
            r.Set("segment", TJson::UInt(static_cast<uint64_t>(state.SegmentCount)));
            if (segmented) return;  // the APDU is decoded with the last segment
            std::vector<uint8_t> pdu;
            // Swapping empties Segments before decoding, so the state is ready for a new chain
            // whatever the decoding does.
            pdu.swap(state.Segments);
            state.SegmentCount = 0;
            Apdu(start, pdu.data(), pdu.size(), r, state);
            return;
        }
        if (n > 0) Apdu(start, info, n, r, state);
    }

    // Wrapper frame at start; returns the offset after it, or 0 when cut off.
    std::size_t Wrapper(std::size_t start) {
        const std::size_t size = In.size();
        // The header is four big-endian 16-bit fields: version, source, destination and payload
        // length.
        if (size - start < 8) {
            Problem(start, "wrapper header cut off: " + std::to_string(size - start) + " of 8 bytes");
            return 0;
        }
        auto u16 = [&](std::size_t i) { return static_cast<uint32_t>((In[i] << 8) | In[i + 1]); };
        const uint32_t src = u16(start + 2), dest = u16(start + 4), length = u16(start + 6);
        TJson r = TJson::Object();
        r.Set("kind", TJson::Str("wrapper"));
        r.Set("offset", TJson::UInt(start));
        r.Set("version", TJson::UInt(u16(start)));
        r.Set("src", TJson::UInt(src));
        r.Set("dest", TJson::UInt(dest));
        r.Set("length", TJson::UInt(length));
        // The record is kept even when the frame is cut off. Returning 0 ends the walk, because no
        // later boundary can be trusted.
        if (size - start - 8 < length) {
            Problem(start, "wrapper frame cut off: length says " + std::to_string(length) + " bytes, only " +
                               std::to_string(size - start - 8) + " follow the header");
            Out.Records.push_back(std::move(r));
            return 0;
        }
        // Each payload is decoded as one APDU in direction (src, dest); a zero length records only
        // the header.
        if (length > 0) Apdu(start, &In[start + 8], length, r, Stream(src, dest));
        Out.Records.push_back(std::move(r));
        return start + 8 + length;
    }

    // Bare APDU at start; returns the offset after it, or 0 when it cannot be decoded.
    std::size_t Bare(std::size_t start) {
        TJson r = TJson::Object();
        r.Set("kind", TJson::Str("apdu"));
        r.Set("offset", TJson::UInt(start));
        std::size_t used = 0;
        try {
            // DecodeApdu returns the bytes it used, so the next bare APDU starts right after this
            // one.
            used = DecodeApdu(&In[start], In.size() - start, r, Stream(0, 0));
            KeyProblems(start);
        } catch (const std::exception& e) {
            // Deciphering problems are listed before the decoding error, so the error stays last
            // in Problems for Run's "decoding stopped here" note.
            KeyProblems(start);
            r.Set("error", TJson::Str(e.what()));
            Problem(start, e.what());
            Out.Records.push_back(std::move(r));
            return 0;
        }
        Out.Records.push_back(std::move(r));
        return start + used;
    }

    // Offset of the next flag after `from`, or the end.
    std::size_t NextFlag(std::size_t from) const {
        std::size_t i = from;
        while (i < In.size() && In[i] != 0x7E) ++i;
        return i;
    }

    void Run() {
        std::size_t pos = 0;
        bool framed = false;  // HDLC seen: bytes outside frames are skipped, not taken as APDUs
        const std::size_t size = In.size();
        while (pos < size) {
            const uint8_t b = In[pos];
            if (b == 0x7E) {
                framed = true;
                if (pos + 1 < size && In[pos + 1] == 0x7E) {  // fill between frames
                    ++pos;
                    continue;
                }
                if (pos + 1 == size) break;  // a last closing flag on its own
                std::size_t close = Hdlc(pos);
                // A bad frame is skipped up to the next flag, which may open a real frame. When no
                // flag follows, the bad frame's own problem is all that is reported.
                if (close == 0) {
                    std::size_t next = NextFlag(pos + 1);
                    if (next < size) Problem(pos, "skipped " + std::to_string(next - pos) + " bytes up to the next flag");
                    pos = next;
                    continue;
                }
                // The closing flag may open the next frame.
                pos = (close + 1 < size && In[close + 1] != 0x7E) ? close : close + 1;
                // The closing flag is reused as an opening flag only when the next byte looks like
                // a format byte (A0 to AF). Otherwise the scan moves past it; a following 7E is
                // then handled as a flag of its own.
                if (pos == close && (In[close + 1] & 0xF0) != 0xA0) pos = close + 1;
                continue;
            }
            if (framed) {
                std::size_t next = NextFlag(pos);
                Problem(pos, "skipped " + std::to_string(next - pos) + " bytes that are not part of a frame");
                pos = next;
                continue;
            }
            // Before any flag has been seen, a leading 00 01 is taken as the start of a wrapper
            // header with version 1.
            if (b == 0x00 && pos + 1 < size && In[pos + 1] == 0x01) {
                std::size_t next = Wrapper(pos);
                if (next == 0) return;
                pos = next;
                continue;
            }
            std::size_t next = Bare(pos);
            if (next == 0) {
                // Bare pushed its decoding problem last, so the note lands on it. The walk ends
                // because no later APDU boundary can be found.
                if (pos < size) Out.Problems.back() += " (decoding stopped here)";
                return;
            }
            pos = next;
        }
    }
};

}  // namespace

TDumpOutput DumpBytes(const std::vector<uint8_t>& bytes, const TDumpKeys& keys) {
    TWalker walker(bytes, keys);
    walker.Run();
    // Only segment chains are checked here: any direction still holding segments after the whole
    // input is reported with its count.
    for (auto& [direction, state] : walker.Streams) {
        if (state.SegmentCount > 0)
            walker.Out.Problems.push_back("source " + std::to_string(direction.first) + " to " +
                                          std::to_string(direction.second) + ": last HDLC segment missing (" +
                                          std::to_string(state.SegmentCount) + " segments seen)");
    }
    return std::move(walker.Out);
}

}  // namespace dlmsdump
