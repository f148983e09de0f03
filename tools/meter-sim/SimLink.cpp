/*
 * Carries DLMS requests and answers over a byte stream, either the length-prefixed wrapper or
 * HDLC, optionally preceded on a serial line by the IEC 62056-21 opening that picks the baud rate.
 * Feed appends incoming bytes and advances FInPos through them: FeedIec handles the opening lines,
 * FeedWrapper or FeedHdlc cut out whole frames, and each request APDU goes to a TSimAssociation
 * kept per address pair or per HDLC link. Every answer passes through Emit, which applies the
 * fault decision drawn for that request by TSimFaults::Next and turns frames into TSimOutput
 * entries carrying bytes, baud, delay or close. HDLC links keep their own sequence numbers,
 * negotiated sizes, reassembly buffer and queued answer segments.
 */
#include "tools/meter-sim/SimLink.h"

#include <algorithm>
#include <cstring>

#include "dlms/QxFCS16.h"

namespace metersim {

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kSnrm = 0x93, kDisc = 0x53, kUa = 0x73, kDm = 0x1F, kFrmr = 0x97, kUi = 0x13;
// Cap on unconsumed input; when Feed is left holding more than this, only the newest half is kept.
constexpr std::size_t kMaxBuffered = 64 * 1024;

std::string Hex(const uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

uint16_t Fcs(const uint8_t* p, std::size_t n) { return dlms::TQxFCS16::Raw(p, n); }

// FCS bytes on the wire: least significant byte first.
void PutFcs(TBytes& b, std::size_t from) {
    // The check sum covers b from index from to its end, so passing 1 skips the opening flag; a
    // second call after the information covers header, HCS and information together.
    const uint16_t f = Fcs(b.data() + from, b.size() - from);
    b.push_back(static_cast<uint8_t>(f & 0xFF));
    b.push_back(static_cast<uint8_t>(f >> 8));
}

// True when the last two of n bytes hold the FCS of the rest, low byte first; fewer than two bytes
// never match.
bool FcsOk(const uint8_t* p, std::size_t n) {
    if (n < 2) return false;
    const uint16_t f = Fcs(p, n - 2);
    return p[n - 2] == (f & 0xFF) && p[n - 1] == (f >> 8);
}

}  // namespace

// Characters '0' to '9' index the rate table, so '5' gives 9600; any other character gives 0,
// which callers treat as no rate.
uint32_t IecBaud(char c) {
    static const uint32_t kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    if (c >= '0' && c <= '9') return kRates[c - '0'];
    return 0;
}

// A rate missing from the table falls back to '5', the 9600 character.
char IecBaudChar(uint32_t baud) {
    for (char c = '0'; c <= '9'; ++c)
        if (IecBaud(c) == baud) return c;
    return '5';
}

// Builds a frame the way a client sends it, with one-byte server and client addresses. The length
// counts the bytes between the flags: 7 for format, addresses, control and HCS, plus the
// information and its 2-byte FCS, so 10 bytes of information give 19 and the format bytes A0 13.
TBytes ClientHdlcFrame(uint8_t serverAddressByte, uint8_t clientAddressByte, uint8_t control, const TBytes& info) {
    TBytes f{kFlag, 0, 0, serverAddressByte, clientAddressByte, control};
    const std::size_t length = 7 + (info.empty() ? 0 : info.size() + 2);
    f[1] = static_cast<uint8_t>(0xA0 | ((length >> 8) & 0x07));
    f[2] = static_cast<uint8_t>(length);
    PutFcs(f, 1);
    if (!info.empty()) {
        f.insert(f.end(), info.begin(), info.end());
        PutFcs(f, 1);
    }
    f.push_back(kFlag);
    return f;
}

// The IEC opening applies only to serial links; with it the line starts at 300 baud in state 0 and
// the configured rate waits in FTargetBaud for the sign-on answer to offer. Without it the state
// is 2, so Feed goes straight to framing; non-serial links report baud 0.
TSimConnection::TSimConnection(TSimMeter& meter, TSimLinkKind kind, const std::vector<TFaultRule>& faults,
                               uint64_t seed, uint32_t id, bool iecOpening, uint32_t baud,
                               std::function<void(const std::string&)> trace)
    : FMeter(meter), FKind(kind), FFaults(faults, seed, id), FId(id), FIec(kind == TSimLinkKind::Serial && iecOpening),
      FIecState(FIec ? 0 : 2), FBaud(kind == TSimLinkKind::Serial ? (FIec ? 300 : baud) : 0), FTrace(std::move(trace)) {
    FTargetBaud = baud;
}

TSimConnection::~TSimConnection() = default;

// With a note the line reads "# c<id> <direction> <note>: <hex>"; without one the hex comes first
// and the connection and direction follow after '#'.
void TSimConnection::Trace(const TBytes& bytes, const char* direction, const char* note) {
    if (!FTrace) return;
    std::string line;
    if (note) line = std::string("# c") + std::to_string(FId) + " " + direction + " " + note + ": " + Hex(bytes.data(), bytes.size());
    else line = Hex(bytes.data(), bytes.size()) + " # c" + std::to_string(FId) + " " + direction;
    FTrace(line);
}

// Input is ignored once the connection is closed. While the opening is unfinished, FeedIec must
// complete it before any byte is treated as framing; the parsers only advance FInPos, and the
// consumed prefix is erased here afterwards.
void TSimConnection::Feed(const uint8_t* data, std::size_t n, std::vector<TSimOutput>& out) {
    if (FClosed) return;
    FIn.insert(FIn.end(), data, data + n);
    if (FIecState < 2 && !FeedIec(out)) return;
    if (FKind == TSimLinkKind::Wrapper) FeedWrapper(out);
    else FeedHdlc(out);
    // Drop what was consumed; keep a bounded tail of what was not.
    FIn.erase(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(std::min(FInPos, FIn.size())));
    FInPos = 0;
    // More than 64 KiB of unparsed input is cut to its newest 32 KiB, so a stream with no frame
    // boundaries cannot grow the buffer without limit.
    if (FIn.size() > kMaxBuffered) FIn.erase(FIn.begin(), FIn.end() - static_cast<std::ptrdiff_t>(kMaxBuffered / 2));
}

// ---------------------------------------------------------------------------------------------------------
// Faults and output

void TSimConnection::Emit(std::vector<TBytes> frames, bool isAnswer, std::vector<TSimOutput>& out, TLink* link) {
    TFaultDecision d;
    // Reading the decision also clears it, so a request's fault hits only the first answer emitted
    // for it, and the answer count rises even when no frame follows.
    if (isAnswer) {
        d = FPending;
        FPending = TFaultDecision{};
        ++FAnswered;
    }
    // An empty answer stops here after the decision was consumed, so a fault drawn for a silent
    // request has no effect.
    if (frames.empty()) return;
    TSimOutput o;
    o.FBaud = FBaud;
    switch (d.FKind) {
    // Dropped frames are still traced, but no output entry is added.
    case TFaultKind::Drop:
        for (const auto& f : frames) Trace(f, "tx", "dropped");
        return;
    case TFaultKind::Cut:
        if (FTrace) FTrace("# c" + std::to_string(FId) + " cut");
        // Marking the connection closed makes Feed ignore all further input; the output carries
        // the close and no bytes.
        FClosed = true;
        o.FClose = true;
        out.push_back(std::move(o));
        return;
    case TFaultKind::Dm:
        // On an HDLC link the link is disconnected, its queue and association dropped, and the
        // answer replaced by one DM frame; over the wrapper no link is passed and the answer goes
        // out unchanged.
        if (link) {
            link->FConnected = false;
            link->FTxPending.clear();
            link->FAssociation.reset();
            frames = {BuildFrame(*link, kDm, nullptr, 0, false)};
        }
        break;
    case TFaultKind::Garbage: {
        TBytes g;
        for (uint32_t i = 0; i < d.FArg; ++i) {
            uint8_t b = 0;
            while (b == 0 || b == kFlag) b = static_cast<uint8_t>(FFaults.Random(256));
            g.push_back(b);
        }
        Trace(g, "tx", "garbage");
        o.FBytes = g;
        break;
    }
    // The frames are still built now; the delay travels with the output entry.
    case TFaultKind::Delay: o.FDelayMs = d.FArg; break;
    default: break;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        TBytes& f = frames[i];
        // Only the first frame is corrupted. The index runs from 1 to size minus 2, so the first
        // and last bytes stay, and XOR with a value from 1 to 255 always changes the chosen byte:
        // a 10-byte frame gets one of bytes 1 to 8 altered.
        if (d.FKind == TFaultKind::Corrupt && i == 0 && f.size() > 2) {
            const std::size_t at = 1 + FFaults.Random(static_cast<uint32_t>(f.size() - 2));
            f[at] ^= static_cast<uint8_t>(1 + FFaults.Random(255));
            Trace(f, "tx", "corrupted");
        } else {
            Trace(f, "tx");
        }
        o.FBytes.insert(o.FBytes.end(), f.begin(), f.end());
    }
    out.push_back(std::move(o));
}

// ---------------------------------------------------------------------------------------------------------
// IEC 62056-21 opening

bool TSimConnection::FeedIec(std::vector<TSimOutput>& out) {
    // Works on CRLF-terminated lines; state 0 waits for a sign-on, 1 for an option select, and 2
    // means the opening is done.
    while (FIecState < 2) {
        static const char kCrLf[] = {'\r', '\n'};
        auto end = std::search(FIn.begin() + static_cast<std::ptrdiff_t>(FInPos), FIn.end(), kCrLf, kCrLf + 2);
        if (end == FIn.end()) {
            if (FIn.size() - FInPos > 128) {  // no line end in sight: forget the noise
                FIn.clear();
                FInPos = 0;
            }
            return false;
        }
        const std::string line(FIn.begin() + static_cast<std::ptrdiff_t>(FInPos), end);
        // FInPos moves past the CRLF so the next search starts at the following line.
        FInPos = static_cast<std::size_t>(end - FIn.begin()) + 2;
        if (FTrace) {
            std::string shown;
            for (char c : line) shown += (c >= 0x20 && c < 0x7F) ? std::string(1, c) : "<" + Hex(reinterpret_cast<const uint8_t*>(&c), 1) + ">";
            FTrace("# c" + std::to_string(FId) + " rx iec \"" + shown + "\"");
        }
        // Sign-on may come with a device address: "/?" [address] "!"
        const std::size_t slash = line.rfind("/?");
        // Any line holding "/?" and ending in '!' is taken as a sign-on in either state; the
        // identification offers the target baud character but goes out at the current rate.
        if (slash != std::string::npos && !line.empty() && line.back() == '!') {
            const std::string ident = "/" + FMeter.FManufacturer + IecBaudChar(FTargetBaud) + "\\2" + FMeter.FName + "\r\n";
            TSimOutput o;
            o.FBytes.assign(ident.begin(), ident.end());
            o.FBaud = FBaud;
            if (FTrace) FTrace("# c" + std::to_string(FId) + " tx iec \"" + ident.substr(0, ident.size() - 2) + "\"");
            out.push_back(std::move(o));
            FIecState = 1;
            continue;
        }
        // Option select: ACK, protocol 2 (HDLC), baud character, mode 2.
        if (FIecState == 1 && line.size() == 4 && line[0] == 0x06 && line[1] == '2' && line[3] == '2' &&
            IecBaud(line[2]) != 0) {
            // The new rate applies to every later output, and returning true lets Feed hand the
            // rest of the buffer to framing at once.
            FBaud = IecBaud(line[2]);
            FIecState = 2;
            return true;
        }
        FIecState = 0;  // anything else: start over (the readout mode is not offered)
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Wrapper

void TSimConnection::FeedWrapper(std::vector<TSimOutput>& out) {
    // Each frame starts with an 8-byte header of four big-endian 16-bit fields: version, source,
    // target and payload length.
    while (!FClosed && FIn.size() - FInPos >= 8) {
        const uint8_t* h = FIn.data() + FInPos;
        const uint16_t version = static_cast<uint16_t>(h[0] << 8 | h[1]);
        const uint16_t source = static_cast<uint16_t>(h[2] << 8 | h[3]);
        const uint16_t target = static_cast<uint16_t>(h[4] << 8 | h[5]);
        const uint16_t length = static_cast<uint16_t>(h[6] << 8 | h[7]);
        // Version other than 1, length 0, or length above the meter's maximum PDU plus 64 closes
        // the connection, since the next header could not be located.
        if (version != 1 || length > FMeter.FMaxPdu + 64u || length == 0) {
            // Not the wrapper: the stream cannot be trusted any more.
            Trace(TBytes(h, h + 8), "rx", "bad wrapper header");
            FClosed = true;
            TSimOutput o;
            o.FClose = true;
            out.push_back(std::move(o));
            return;
        }
        // Nothing is consumed until the whole payload has arrived.
        if (FIn.size() - FInPos < 8u + length) return;
        const TBytes frame(h, h + 8 + length);
        FInPos += 8u + length;
        Trace(frame, "rx");
        const TSimClient* client = FMeter.Client(source);
        TSimDevice* device = FMeter.Device(target);
        if (!client || !device) continue;  // not for this meter or an unknown client: silence
        // One association per source and target pair, created on first use; frames ignored above
        // draw no fault decision and so do not count as requests.
        auto& a = FWrapperAssociations[{source, target}];
        if (!a) a = std::make_unique<TSimAssociation>(FMeter, *device, *client);
        // The decision is drawn before handling so Emit can apply it to this answer; an exception
        // fault replaces only a non-empty answer.
        FPending = FFaults.Next();
        TBytes answer = a->Handle(TBytes(frame.begin() + 8, frame.end()));
        if (FPending.FKind == TFaultKind::Exception && !answer.empty())
            answer = TSimAssociation::ExceptionResponse(1, 1);
        if (answer.empty()) {
            Emit({}, true, out);
            continue;
        }
        // The answer header swaps source and target and stores the answer length in two big-endian
        // bytes.
        TBytes f{0x00, 0x01, h[4], h[5], h[2], h[3], static_cast<uint8_t>(answer.size() >> 8),
                 static_cast<uint8_t>(answer.size())};
        f.insert(f.end(), answer.begin(), answer.end());
        Emit({std::move(f)}, true, out);
    }
}

// ---------------------------------------------------------------------------------------------------------
// HDLC

void TSimConnection::FeedHdlc(std::vector<TSimOutput>& out) {
    // A frame needs a flag, a format byte with high nibble A, a length of at least 7 and a flag
    // right after the counted bytes; any mismatch moves on by one byte, so noise and torn frames
    // are skipped.
    while (!FClosed) {
        // Find an opening flag followed by a frame format byte.
        while (FInPos < FIn.size() && FIn[FInPos] != kFlag) ++FInPos;
        if (FIn.size() - FInPos < 3) return;
        const uint8_t format = FIn[FInPos + 1];
        if ((format & 0xF0) != 0xA0) {
            ++FInPos;
            continue;
        }
        // The length has 11 bits, the low three of the format byte and the next byte, and counts
        // the bytes between the two flags.
        const std::size_t length = static_cast<std::size_t>((format & 0x07) << 8 | FIn[FInPos + 2]);
        if (length < 7) {
            ++FInPos;
            continue;
        }
        // An incomplete frame waits for more input without being consumed.
        if (FIn.size() - FInPos < length + 2) return;
        if (FIn[FInPos + length + 1] != kFlag) {
            ++FInPos;
            continue;
        }
        const TBytes frame(FIn.begin() + static_cast<std::ptrdiff_t>(FInPos),
                           FIn.begin() + static_cast<std::ptrdiff_t>(FInPos + length + 2));
        FInPos += length + 1;  // the closing flag may open the next frame
        HandleFrame(frame, out);
    }
}

// The client byte and server address bytes are those last received on the link, written in swapped
// order. Length counts format (2), client byte, server bytes, control and HCS, plus information
// and FCS when present: one server byte and no information gives 7. The segmented flag sets bit
// 0x08 of the format byte.
TBytes TSimConnection::BuildFrame(const TLink& link, uint8_t control, const uint8_t* info, std::size_t n,
                                  bool segmented) const {
    TBytes f;
    f.reserve(n + 16);
    f.push_back(kFlag);
    f.push_back(0);
    f.push_back(0);
    f.push_back(link.FClientByte);
    f.insert(f.end(), link.FAddressBytes.begin(), link.FAddressBytes.end());
    f.push_back(control);
    const std::size_t length = 2 + 1 + link.FAddressBytes.size() + 1 + 2 + (n ? n + 2 : 0);
    f[1] = static_cast<uint8_t>(0xA0 | (segmented ? 0x08 : 0) | ((length >> 8) & 0x07));
    f[2] = static_cast<uint8_t>(length & 0xFF);
    PutFcs(f, 1);
    if (n) {
        f.insert(f.end(), info, info + n);
        PutFcs(f, 1);
    }
    f.push_back(kFlag);
    return f;
}

// The oldest queued segment goes out as an I-frame carrying FVr and FVs with bit 0x10 set, after
// which FVs advances modulo 8. The segmented bit stays on while segments remain, and the frame is
// kept in FLastFrames so it can be resent.
void TSimConnection::SendNextSegment(TLink& link, std::vector<TSimOutput>& out) {
    if (link.FTxPending.empty()) return;
    TBytes part = std::move(link.FTxPending.front());
    link.FTxPending.erase(link.FTxPending.begin());
    const uint8_t control = static_cast<uint8_t>(link.FVr << 5 | 0x10 | link.FVs << 1);
    link.FVs = static_cast<uint8_t>((link.FVs + 1) & 7);
    TBytes frame = BuildFrame(link, control, part.data(), part.size(), !link.FTxPending.empty());
    link.FLastFrames = {frame};
    Emit({std::move(frame)}, true, out, &link);
}

// The answer gets the E6 E7 00 header, unsent segments of an earlier answer are discarded, and the
// result is cut into pieces of FMaxTx bytes, at least 16. A 300-byte APDU becomes 303 bytes, so
// with FMaxTx 128 it leaves as 128, 128 and 47 bytes, each later piece after the client's RR.
void TSimConnection::SendAnswer(TLink& link, const TBytes& apdu, std::vector<TSimOutput>& out) {
    TBytes info{0xE6, 0xE7, 0x00};
    info.insert(info.end(), apdu.begin(), apdu.end());
    link.FTxPending.clear();
    const std::size_t chunk = std::max<std::size_t>(link.FMaxTx, 16);
    for (std::size_t at = 0; at < info.size(); at += chunk)
        link.FTxPending.emplace_back(info.begin() + static_cast<std::ptrdiff_t>(at),
                                     info.begin() + static_cast<std::ptrdiff_t>(std::min(info.size(), at + chunk)));
    SendNextSegment(link, out);
}

// Frames with bad addresses, lengths or check sums, or meant for another station, are traced and
// get neither an answer nor a fault draw.
void TSimConnection::HandleFrame(const TBytes& frame, std::vector<TSimOutput>& out) {
    const std::size_t length = frame.size() - 2;  // between the flags
    const uint8_t format = frame[1];
    // Addresses: the server's (1, 2 or 4 bytes), then the client's (1 or 2 bytes).
    std::size_t at = 3;
    std::size_t serverSize = 0;
    while (at + serverSize < frame.size() - 1 && serverSize < 4 && !(frame[at + serverSize] & 1)) ++serverSize;
    ++serverSize;
    if (serverSize != 1 && serverSize != 2 && serverSize != 4) {
        Trace(frame, "rx", "bad address");
        return;
    }
    const uint8_t* sa = frame.data() + at;
    at += serverSize;
    std::size_t clientSize = 0;
    while (at + clientSize < frame.size() - 1 && clientSize < 2 && !(frame[at + clientSize] & 1)) ++clientSize;
    ++clientSize;
    // Room must remain after the client address for control and the two HCS bytes before the
    // closing flag.
    if (clientSize > 2 || at + clientSize + 3 > length + 1) {
        Trace(frame, "rx", "bad address");
        return;
    }
    uint16_t client = 0;
    // Each address byte contributes its upper seven bits.
    for (std::size_t i = 0; i < clientSize; ++i) client = static_cast<uint16_t>(client << 7 | frame[at + i] >> 1);
    const uint8_t clientByte = frame[at];
    at += clientSize;
    const uint8_t control = frame[at++];
    // The HCS covers format through control; at plus 2 ends past the HCS, and 1 is taken off for
    // the skipped opening flag.
    if (!FcsOk(frame.data() + 1, at + 2 - 1)) {
        Trace(frame, "rx", "wrong HCS");
        return;
    }
    at += 2;
    const bool hasInfo = at < length + 1;
    // An information field must leave two bytes for the FCS before the closing flag.
    if (hasInfo && at + 2 > length) {
        Trace(frame, "rx", "bad length");
        return;
    }
    if (hasInfo && !FcsOk(frame.data() + 1, length)) {
        Trace(frame, "rx", "wrong FCS");
        return;
    }
    const uint8_t* info = frame.data() + at;
    const std::size_t infoSize = hasInfo ? length + 1 - at - 2 : 0;

    uint16_t logical = 0, physical = 0;
    if (serverSize == 1) {
        logical = sa[0] >> 1;
    } else if (serverSize == 2) {
        logical = sa[0] >> 1;
        physical = sa[1] >> 1;
    } else {
        // Four bytes give 14-bit logical and physical addresses, two bytes give 7-bit ones, and a
        // single byte leaves physical at 0.
        logical = static_cast<uint16_t>((sa[0] >> 1) << 7 | sa[1] >> 1);
        physical = static_cast<uint16_t>((sa[2] >> 1) << 7 | sa[3] >> 1);
    }
    TSimDevice* device = FMeter.Device(logical);
    // Only one-byte client addresses are served, and the physical address is checked only when one
    // was sent.
    if (!device || (serverSize > 1 && !FMeter.HasPhysical(physical)) || clientSize != 1) {
        Trace(frame, "rx", "for another station");
        return;
    }
    Trace(frame, "rx");
    // The link is created on first contact, and its address bytes are refreshed from every frame
    // so answers mirror the frame just received.
    TLink& link = FLinks[{logical, physical, client}];
    link.FAddressBytes.assign(sa, sa + serverSize);
    link.FClientByte = clientByte;
    const TSimClient* known = FMeter.Client(client);
    // A decision is drawn for every accepted frame, S-, U- and repeated frames included; each
    // helper below emits as an answer and so consumes it.
    FPending = FFaults.Next();

    auto frmr = [&](uint8_t reason) {
        // The FRMR information repeats the rejected control byte, the current FVr and FVs, and the
        // reason byte.
        const uint8_t body[3] = {control, static_cast<uint8_t>(link.FVr << 5 | link.FVs << 1), reason};
        Emit({BuildFrame(link, kFrmr, body, 3, false)}, true, out, &link);
    };
    auto dm = [&]() { Emit({BuildFrame(link, kDm, nullptr, 0, false)}, true, out, &link); };
    // The RR carries the current FVr with bit 0x10 set.
    auto rr = [&]() { Emit({BuildFrame(link, static_cast<uint8_t>(link.FVr << 5 | 0x11), nullptr, 0, false)}, true, out, &link); };

    if ((control & 0x01) == 0) {  // I-frame
        if (!link.FConnected) return dm();
        const uint8_t ns = (control >> 1) & 7, nr = (control >> 5) & 7;
        const uint8_t previous = static_cast<uint8_t>((link.FVs + 7) & 7);
        // With FVr 3 and FVs 5, a frame with N(S) 2 and N(R) 4 is the previous request again, so
        // the stored frame goes out and no counter moves.
        if (ns == ((link.FVr + 7) & 7) && nr == previous && !link.FLastFrames.empty()) {
            // The client repeats its last frame without having seen our answer: send the answer again.
            Emit(link.FLastFrames, true, out, &link);
            return;
        }
        if (ns != link.FVr) return frmr(0x00);
        // N(R) one behind: our last frame was lost, and the client has moved on to a new request.
        if (nr != link.FVs && nr != previous) return frmr(0x08);
        // An information field longer than the negotiated receive size is refused before FVr
        // advances.
        if (infoSize > link.FMaxRx) return frmr(0x04);
        link.FVr = static_cast<uint8_t>((link.FVr + 1) & 7);
        // A new request cancels any segments still queued from the previous answer.
        link.FTxPending.clear();
        // Reassembled input is capped at the meter's maximum PDU plus 64 bytes; beyond that the
        // partial request is discarded.
        if (link.FRxSegments.size() + infoSize > static_cast<std::size_t>(FMeter.FMaxPdu) + 64) {
            link.FRxSegments.clear();
            return frmr(0x04);
        }
        link.FRxSegments.insert(link.FRxSegments.end(), info, info + infoSize);
        if (format & 0x08) return rr();  // more segments follow
        TBytes apdu;
        apdu.swap(link.FRxSegments);
        // A request without the E6 E6 00 header is only acknowledged, with FVr already advanced;
        // otherwise the header is removed before handling.
        if (apdu.size() < 3 || apdu[0] != 0xE6 || apdu[1] != 0xE6 || apdu[2] != 0x00) return rr();
        apdu.erase(apdu.begin(), apdu.begin() + 3);
        if (!link.FAssociation) link.FAssociation = std::make_unique<TSimAssociation>(FMeter, *device, *known);
        TBytes answer = link.FAssociation->Handle(apdu);
        if (FPending.FKind == TFaultKind::Exception && !answer.empty())
            answer = TSimAssociation::ExceptionResponse(1, 1);
        if (answer.empty()) return rr();
        return SendAnswer(link, answer, out);
    }
    if ((control & 0x03) == 0x01) {  // S-frame
        if (!link.FConnected) return dm();
        const uint8_t nr = (control >> 5) & 7;
        const uint8_t kind = control & 0x0F;
        if (kind == 0x01) {  // RR
            // An RR acknowledging our last frame asks for the next queued segment; an RR one
            // behind means that frame was lost, and it is resent.
            if (!link.FTxPending.empty() && nr == link.FVs) return SendNextSegment(link, out);
            if (nr == ((link.FVs + 7) & 7) && !link.FLastFrames.empty()) return Emit(link.FLastFrames, true, out, &link);
            if (nr != link.FVs) return frmr(0x08);
            return rr();
        }
        if (kind == 0x05) return;  // RNR: the client is busy; wait for its RR
        return frmr(0x01);         // REJ and others are not used with window size 1
    }
    // U-frames
    switch (control) {
    case kSnrm: {
        // A client the meter does not know is refused with DM.
        if (!known) return dm();
        uint16_t clientTx = 128, clientRx = 128;
        if (infoSize > 0) {
            // The parameter block must start 81 80 with a length byte equal to the rest of the
            // field, followed by entries of id, size 1, 2 or 4, and a big-endian value. Id 5 sets
            // the client's transmit size and id 6 its receive size, each capped at 0xFFFF; other
            // ids are skipped and absent ones default to 128.
            if (infoSize < 3 || info[0] != 0x81 || info[1] != 0x80 || info[2] != infoSize - 3) return frmr(0x02);
            std::size_t p = 3;
            while (p < infoSize) {
                if (p + 2 > infoSize) return frmr(0x02);
                const uint8_t id = info[p], n = info[p + 1];
                if ((n != 1 && n != 2 && n != 4) || p + 2 + n > infoSize) return frmr(0x02);
                uint32_t v = 0;
                for (uint8_t i = 0; i < n; ++i) v = v << 8 | info[p + 2 + i];
                if (id == 5) clientTx = static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF));
                else if (id == 6) clientRx = static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF));
                p += 2u + n;
            }
            // Sizes below 16 are refused; SendAnswer likewise never cuts pieces smaller than 16.
            if (clientTx < 16 || clientRx < 16) return frmr(0x02);
        }
        // SNRM also resets a link that is already connected: counters to zero, buffers and stored
        // frames cleared, and a fresh association.
        link.FConnected = true;
        link.FVs = link.FVr = 0;
        // What the client can receive bounds what the meter sends, and the reverse, each also
        // limited by the meter's own maximum.
        link.FMaxTx = std::min<uint16_t>(FMeter.FMaxInfo, clientRx);
        link.FMaxRx = std::min<uint16_t>(FMeter.FMaxInfo, clientTx);
        link.FRxSegments.clear();
        link.FTxPending.clear();
        link.FLastFrames.clear();
        link.FAssociation = std::make_unique<TSimAssociation>(FMeter, *device, *known);
        // The length byte 0x14 counts the 20 bytes that follow: two 4-byte entries for the sizes
        // and two 6-byte entries holding the value 1.
        const uint8_t ua[] = {0x81, 0x80, 0x14,
                              0x05, 0x02, static_cast<uint8_t>(link.FMaxTx >> 8), static_cast<uint8_t>(link.FMaxTx),
                              0x06, 0x02, static_cast<uint8_t>(link.FMaxRx >> 8), static_cast<uint8_t>(link.FMaxRx),
                              0x07, 0x04, 0, 0, 0, 1,
                              0x08, 0x04, 0, 0, 0, 1};
        return Emit({BuildFrame(link, kUa, ua, sizeof ua, false)}, true, out, &link);
    }
    case kDisc:
        if (!link.FConnected) return dm();
        link.FConnected = false;
        link.FTxPending.clear();
        link.FAssociation.reset();
        // The UA goes out at the current rate, because Emit reads FBaud before the reset below
        // lowers it.
        Emit({BuildFrame(link, kUa, nullptr, 0, false)}, true, out, &link);
        if (FIec) {  // the optical port falls back to the opening at 300 baud
            FIecState = 0;
            FBaud = 300;
        }
        return;
    case kUi:
        // UI frames get no answer; clearing the decision stops it from hitting a later answer,
        // though the request was already counted.
        FPending = TFaultDecision{};
        return;
    default:
        // Any other U-frame gets DM on a disconnected link and FRMR otherwise.
        if (!link.FConnected) return dm();
        return frmr(0x01);
    }
}

}  // namespace metersim
