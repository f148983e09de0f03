// The simulated meter's objects: what a meter description file declares, and how each attribute is
// encoded, stored and invoked. No I/O here besides reading the description file.
//
// Values that move with time (the clock, register values with a rate, the profile buffer) are computed
// from the injectable clock (TSimClock), so tests set the time instead of sleeping.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlms/QxByteBuffer.h"

namespace metersim {

using dlms::TBytes;
using dlms::TQxByteBuffer;

// Time source of the live clock and profile: UTC milliseconds since 1970.
class TSimClock {
public:
    virtual ~TSimClock() = default;
    virtual int64_t NowMs() const = 0;
};

// The computer's clock.
class TSystemClock : public TSimClock {
public:
    int64_t NowMs() const override;
};

// The computer's clock running `scale` times as fast from the moment it is made: a meter whose profile
// captures every 15 minutes captures every 2 seconds with a scale of 450, so runs against it stay short.
class TScaledClock : public TSimClock {
public:
    explicit TScaledClock(double scale);
    int64_t NowMs() const override;

private:
    double FScale;
    int64_t FOriginMs;
};

// A clock that moves only when told (tests).
class TManualClock : public TSimClock {
public:
    explicit TManualClock(int64_t ms) : FMs(ms) {}
    int64_t NowMs() const override { return FMs.load(); }
    void Set(int64_t ms) { FMs.store(ms); }
    void Advance(int64_t ms) { FMs.fetch_add(ms); }

private:
    std::atomic<int64_t> FMs;
};

// A description file that cannot be used; the message names the element and what is wrong.
class ESimConfig : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Data-access-result and action-result codes used in answers.
enum TSimResult : uint8_t {
    srSuccess = 0,
    srHardwareFault = 1,
    srTemporaryFailure = 2,
    srReadWriteDenied = 3,
    srObjectUndefined = 4,
    srObjectClassInconsistent = 9,
    srObjectUnavailable = 11,
    srTypeUnmatched = 12,
    srScopeOfAccessViolated = 13,
    srDataBlockUnavailable = 14,
    srLongGetAborted = 15,
    srNoLongGetInProgress = 16,
    srLongSetAborted = 17,
    srNoLongSetInProgress = 18,
    srDataBlockNumberInvalid = 19,
    srOtherReason = 250,
};

// Authentication mechanisms (the mechanism-name's last arc).
enum class TSimAuth : uint8_t { None = 0, Low = 1, High = 2, HighMD5 = 3, HighSHA1 = 4, HighGMAC = 5, HighSHA256 = 6 };

// "none", "low", "high", "md5", "sha1", "gmac", "sha256"; false for anything else.
bool ParseAuth(const std::string& text, TSimAuth& out);
const char* AuthName(TSimAuth auth);

// One client (association) the meter accepts, by client address.
struct TSimClient {
    uint16_t FAddress = 16;
    TSimAuth FAuth = TSimAuth::None;
    TBytes FSecret;            // password (low) or HLS secret (high, md5, sha1, sha256)
    uint8_t FMinSecurity = 0;  // 0, 0x10, 0x20 or 0x30: the lowest protection its requests may carry
    bool FWrite = false;       // may set attributes and invoke methods other than the HLS answer
    bool FListReads = true;    // offers multiple references (reads with lists) in the conformance
};

// The requesting association's view, as the object code needs it.
struct TSimAccess {
    const TSimClient* FClient = nullptr;
    bool FAuthenticated = false;  // false while high-level authentication is pending
    bool FLogicalNames = true;
    uint32_t FConformance = 0;
    uint16_t FClientMaxPdu = 0;
    uint16_t FServerMaxPdu = 0;
    uint8_t FSecurity = 0;
    bool FCipheredContext = false;  // the application context agreed is one with ciphering
};

class TSimDevice;

// One COSEM object of the simulated meter.
class TSimObject {
public:
    virtual ~TSimObject() = default;
    uint16_t FClassId = 0;
    uint8_t FVersion = 0;
    std::array<uint8_t, 6> FLogicalName{};
    uint16_t FShortName = 0;
    TSimDevice* FDevice = nullptr;

    virtual int AttributeCount() const = 0;
    virtual int MethodCount() const { return 0; }
    // Short-name offset of method 1 from the object's short name (0: no methods by short name).
    virtual int MethodOffset() const { return 0; }
    virtual bool Writable(int /*attribute*/) const { return false; }
    // Appends the A-XDR value of the attribute; returns a data-access-result. selector 0 = no selective
    // access; params holds the selector's parameters (already checked to be one whole A-XDR value).
    virtual uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& access,
                        TQxByteBuffer& out);
    // Stores an A-XDR value (one whole value, already checked to decode); returns a data-access-result.
    virtual uint8_t Set(int /*attribute*/, const TBytes& /*value*/, const TSimAccess&) { return srReadWriteDenied; }
    // Invokes a method; appends return data (one A-XDR value) when there is any; returns an action-result.
    virtual uint8_t Action(int /*method*/, const TBytes& /*params*/, TSimAccess&, TQxByteBuffer& /*ret*/) {
        return srObjectUnavailable;
    }
    // Selective access selectors accepted on an attribute (for the association view).
    virtual std::vector<int> Selectors(int /*attribute*/) const { return {}; }
    std::string LogicalNameText() const;
};

// One logical device: its objects, addressed by logical name or short name.
class TSimDevice {
public:
    uint16_t FLogicalAddress = 1;
    std::vector<std::unique_ptr<TSimObject>> FObjects;
    class TSimMeter* FMeter = nullptr;

    TSimObject* Find(uint16_t classId, const uint8_t* ln) const;
    TSimObject* FindLn(const uint8_t* ln) const;
    // The object whose attribute or method lives at a short-name address; attribute > 0 for an attribute,
    // method > 0 for a method.
    TSimObject* FindShortName(uint16_t address, int& attribute, int& method) const;
};

// The whole meter: devices, clients, keys, the clock.
class TSimMeter {
public:
    std::string FName = "meter-sim";
    std::string FManufacturer = "SIM";  // three letters, used in the IEC 62056-21 identification
    std::vector<uint16_t> FPhysicalAddresses{17};
    std::vector<std::unique_ptr<TSimDevice>> FDevices;
    std::vector<TSimClient> FClients;
    TBytes FSystemTitle;
    TBytes FBlockCipherKey;
    TBytes FAuthenticationKey;
    uint16_t FMaxPdu = 1024;       // largest APDU the meter accepts (and sends)
    uint16_t FMaxInfo = 128;       // largest HDLC information field, both directions
    int32_t FUtcOffsetMinutes = 0; // local time = UTC + offset (standard time)
    bool FSummerTime = false;      // European summer time: one hour more from the last Sunday of March,
                                   // 01:00 UTC, to the last Sunday of October, 01:00 UTC
    const TSimClock* FClock = nullptr;
    int64_t FStartMs = 0;          // clock time when the description was loaded
    // Meter-wide security state: the invocation counter of the meter's protected answers, and the last
    // counter accepted from each client (by client address) so a replayed request is refused.
    uint32_t FInvocationCounter = 1;
    std::map<uint16_t, uint32_t> FLastClientCounter;

    int64_t NowMs() const;
    // Minutes of local time ahead of UTC at a UTC time, summer time included; the clock status there (0x80:
    // summer time).
    int32_t OffsetAt(int64_t utcMs) const;
    uint8_t StatusAt(int64_t utcMs) const;
    TSimDevice* Device(uint16_t logical) const;
    const TSimClient* Client(uint16_t address) const;
    bool HasPhysical(uint16_t physical) const;
};

// Reads a meter description (XML, documented in the README). ESimConfig for anything that cannot be used.
std::unique_ptr<TSimMeter> LoadMeter(const std::string& xmlText, const TSimClock& clock);
std::unique_ptr<TSimMeter> LoadMeterFile(const std::string& path, const TSimClock& clock);
// The built-in description (examples/meter.xml, embedded at build time).
std::string DefaultMeterXml();

// ---- encoding helpers shared by the object code and the application layer ----

// 12-byte COSEM date-time of a UTC time in milliseconds, in local time at the given offset.
void PutDateTime(TQxByteBuffer& out, int64_t utcMs, int32_t utcOffsetMinutes, uint8_t status = 0);
// The same in the meter's local time at that instant, with its deviation and clock status (summer time).
void PutMeterTime(TQxByteBuffer& out, const TSimMeter& meter, int64_t utcMs);
// UTC milliseconds of a 12-byte date-time; false when a field is unusable. Unspecified time fields count as
// 0, an unspecified deviation as the given offset.
bool ParseDateTime(const uint8_t* p, int64_t& utcMs, int32_t utcOffsetMinutes);
// Tag and value of an integer type (the tag decides the width); false for a tag that is no integer type.
bool PutInteger(TQxByteBuffer& out, uint8_t tag, int64_t value);
// Length in A-XDR form.
void PutLength(TQxByteBuffer& out, uint32_t n);
void PutOctets(TQxByteBuffer& out, const uint8_t* p, std::size_t n);
// Reads an A-XDR length; false when malformed or larger than the bytes that follow.
bool GetLength(TQxByteBuffer& in, uint32_t& n);
// True when in holds exactly one whole A-XDR value at its position; the position moves past it.
bool SkipValue(TQxByteBuffer& in);

}  // namespace metersim
