/*
 * Implements the register class: a received value is scaled by ten to the power of the stored
 * exponent when it arrives, and scaled back when it is read for writing. The public static helpers
 * do the scaling, the parsing and encoding of scaler_unit, and the display text, so other classes
 * can use them without a register instance. GetAttributeIndexToRead puts the scaler ahead of the
 * value, which is what makes scaling on arrival work.
 */
#include "dlms/objects/QxDLMSRegister.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

namespace {

// Returns 10 to the absolute value of the exponent and ignores its sign; Scale decides whether to
// multiply or divide. For example, -3 gives 1000.
double PowerOfTen(int32_t exponent) {
    // Exact for |exponent| <= 22; beyond that pow is as good as anything.
    const int32_t n = exponent < 0 ? -exponent : exponent;
    if (n > 22) return std::pow(10.0, static_cast<double>(n));
    double p = 1.0;
    for (int32_t i = 0; i < n; ++i) p *= 10.0;
    return p;
}

// One message covers every malformed scaler_unit, whatever the shape fault.
[[noreturn]] void RaiseScalerUnit() {
    throw std::runtime_error("SetValue failed. Invalid scaler unit value.");
}

// Integer-typed tags. UnscaleValue uses this to round its result back to an integer; reals, text
// and other tags keep the real.
bool IsIntegerTag(TDataType type) {
    switch (type) {
    case dtDoubleLong: case dtDoubleLongUnsigned: case dtBcd: case dtInteger: case dtLong:
    case dtUnsigned: case dtLongUnsigned: case dtLong64: case dtLong64Unsigned: case dtEnum:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Numeric per TQxCommon::IsNumeric, plus signed 8-bit and both real kinds, which are named here
// explicitly.
bool TQxDLMSRegister::IsScalable(const TDlmsValue& value) {
    return TQxCommon::IsNumeric(value) || value.Kind() == TValueKind::Int8 ||
           value.Kind() == TValueKind::Float32 || value.Kind() == TValueKind::Float64;
}

// An exponent of 0 multiplies by 1 and leaves the value as it is. Exponents from -128 to 127 all
// go through PowerOfTen.
double TQxDLMSRegister::Scale(double value, int32_t exponent) {
    if (exponent < 0) return value / PowerOfTen(exponent);
    return value * PowerOfTen(exponent);
}

// A scalable value always comes back as a real, even with exponent 0. SetValue therefore skips
// this call when the scaler is 0, so values keep their received type.
TDlmsValue TQxDLMSRegister::ScaleValue(const TDlmsValue& value, int32_t exponent) {
    if (!IsScalable(value)) return value;
    return TDlmsValue(Scale(value.AsDouble(), exponent));
}

// With exponent 0, or a value that is not scalable, the value is returned with its original kind.
// Example: 123.45 with exponent -2 goes through Scale(123.45, 2), about 12345.0.
TDlmsValue TQxDLMSRegister::UnscaleValue(const TDlmsValue& value, int32_t exponent,
                                         TDataType type) {
    if (exponent == 0 || !IsScalable(value)) return value;
    const double raw = Scale(value.AsDouble(), -exponent);
    if (IsIntegerTag(type)) {
        // Rounding removes binary error, for example 12344.999999999998 becomes 12345. The range
        // test keeps the cast to int64 within -2^63 up to, but not including, 2^63.
        const double r = std::nearbyint(raw);
        // Outside the 64-bit range the real is handed on and the encoder decides.
        if (r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)
            return TDlmsValue(static_cast<int64_t>(r));
    }
    return TDlmsValue(raw);
}

// The outputs are assigned only after every check passes, so a throw leaves the previous exponent
// and unit untouched.
void TQxDLMSRegister::ParseScalerUnit(const TDlmsValue& value, int32_t& exponent, uint8_t& unit) {
    if (value.IsEmpty()) {
        // No scaler given: values are taken as they come (a factor of 1, not 10).
        exponent = 0;
        unit = 0;
        return;
    }
    if (!value.IsArray()) RaiseScalerUnit();
    const auto& items = value.AsArray();
    if (items.size() != 2 || !items[0].IsInteger() || !items[1].IsInteger()) RaiseScalerUnit();
    const int64_t e = items[0].AsInt64();
    const int64_t u = items[1].AsInt64();
    // An exponent must fit a signed byte and a unit an unsigned byte; for example, an exponent of
    // 200 is rejected rather than wrapped.
    if (e < -128 || e > 127 || u < 0 || u > 255) RaiseScalerUnit();
    exponent = static_cast<int32_t>(e);
    unit = static_cast<uint8_t>(u);
}

std::string TQxDLMSRegister::ScalerUnitText(int32_t exponent, uint8_t unit) {
    // Fixed notation of 10^127 or 10^-128 needs around 130 characters, so 400 leaves room. If
    // conversion fails, the text shows "0".
    char text[400];
    const double multiplier = Scale(1.0, exponent);
    const auto r = std::to_chars(text, text + sizeof(text), multiplier, std::chars_format::fixed);
    const std::string number = r.ec == std::errc() ? std::string(text, r.ptr) : "0";
    return "Scaler: " + number + " Unit: " + UnitName(unit);
}

// The exponent is stored as its two's-complement byte, so -3 is written as FD.
TBytes TQxDLMSRegister::EncodeScalerUnit(int32_t exponent, uint8_t unit) {
    TQxByteBuffer buffer;
    buffer.SetUInt8(dtStructure);
    buffer.SetUInt8(2);
    buffer.SetUInt8(dtInteger);
    buffer.SetUInt8(static_cast<uint8_t>(static_cast<int8_t>(exponent)));
    buffer.SetUInt8(dtEnum);
    buffer.SetUInt8(unit);
    return buffer.SubArray(0, buffer.Size());
}

// Example: FScaler -3 gives 1 / 1000 = 0.001.
double TQxDLMSRegister::GetScaler() const { return Scale(1.0, FScaler); }

void TQxDLMSRegister::SetScaler(double x) {
    // !(x > 0) also rejects NaN.
    if (!(x > 0) || !std::isfinite(x)) throw std::invalid_argument("Invalid scaler.");
    // Values that are not powers of ten snap to the nearest exponent: 0.002 has log10 of about
    // -2.7, which rounds to -3.
    const double e = std::round(std::log10(x));
    if (e < -128 || e > 127) throw std::invalid_argument("Invalid scaler.");
    FScaler = static_cast<int32_t>(e);
}

TDlmsValue TQxDLMSRegister::GetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    case 1: return LogicalNameBytes(FLogicalName);
    // The stored value, which may be scaled, is turned back into the meter's raw form using the
    // type that StoredType reports for attribute 2.
    case 2: return UnscaleValue(FValue, FScaler, StoredType(2));
    case 3: return EncodeScalerUnit(FScaler, FUnit);
    default: RaiseGetValueIndex();
    }
}

void TQxDLMSRegister::SetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    case 1: SetLogicalNameFromValue(e.FValue); break;
    // Scaling uses the scaler in force at arrival; a later scaler_unit does not rescale a value
    // already stored.
    case 2: FValue = FScaler != 0 ? ScaleValue(e.FValue, FScaler) : e.FValue; break;
    case 3: ParseScalerUnit(e.FValue, FScaler, FUnit); break;
    default: RaiseSetValueIndex();
    }
}

// Only method 1 (reset) exists. It empties the value and returns no reply data.
TBytes TQxDLMSRegister::Invoke(TValueEventArgs& e) {
    if (e.FIndex != 1) RaiseInvokeIndex();
    FValue = TDlmsValue();
    return {};
}

std::vector<int32_t> TQxDLMSRegister::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    if (all || FLogicalName.empty()) list.push_back(1);
    // The scaler comes before the value so that the value can be scaled when it arrives.
    if (all || FUnit == 0) list.push_back(3);
    if (WantsRead(all, 2)) list.push_back(2);
    return list;
}

TDataType TQxDLMSRegister::GetDataType(int32_t index) const {
    switch (index) {
    case 1: return dtOctetString;
    case 2: return StoredType(2);
    case 3: return dtStructure;
    default: RaiseGetDataTypeIndex();
    }
}

std::vector<TDlmsValue> TQxDLMSRegister::GetValues() const {
    // The value is shown as stored, that is, already scaled, next to the scaler and unit text.
    return {TDlmsValue(FLogicalName), FValue, TDlmsValue(ScalerUnitText(FScaler, FUnit))};
}

}  // namespace dlms
