// TQxDLMSRegister (class 3): a value with its scaler and unit.
//   attribute 1 logical name, 2 value (the type received), 3 scaler_unit:
//     02 02 0F FD 16 1E    structure { integer -3 (exponent of ten), enum 30 (unit) }
//   method 1 reset.
//
// The value is scaled when it arrives, with the scaler received before it: a register read in
// the order 1, 3, 2 with scaler -2 turns the double-long-unsigned 12345 into the real 123.45.
// Every numeric kind is scaled (signed 8-bit and reals included), in double precision; values
// of other kinds (text, octet strings, structures) are stored unchanged, as is everything when
// the exponent is 0. A value received before its scaler stays unscaled.
#pragma once

#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

class TQxDLMSRegister : public TQxDLMSObject {
public:
    TQxDLMSRegister() : TQxDLMSObject(otRegister) {}
    TQxDLMSRegister(const std::string& logicalName, uint16_t shortName)
        : TQxDLMSObject(otRegister, shortName, logicalName) {}

    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override { return 3; }
    int32_t GetMethodCount() const override { return 1; }
    TDataType GetDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    // 10 raised to FScaler.
    double GetScaler() const;
    // Stores log10(x) rounded to the nearest integer; x must be above 0 (std::invalid_argument).
    void SetScaler(double x);
    uint8_t GetUnit() const { return FUnit; }
    void SetUnit(uint8_t v) { FUnit = v; }

    // --- shared with the demand register ----------------------------------------------------
    // Whether a value of this kind is scaled (every integer kind, characters and reals).
    static bool IsScalable(const TDlmsValue& value);
    // value * 10^exponent as a 64-bit real (a division for negative exponents, so that
    // 12345 and -2 give exactly 123.45).
    static double Scale(double value, int32_t exponent);
    // The value scaled by 10^exponent, or the value unchanged when it is not scalable.
    static TDlmsValue ScaleValue(const TDlmsValue& value, int32_t exponent);
    // Reads a scaler_unit value: empty gives exponent 0 and unit 0; otherwise a structure of
    // exactly two integers (exponent -128..127, unit 0..255), else std::runtime_error
    // "SetValue failed. Invalid scaler unit value.".
    static void ParseScalerUnit(const TDlmsValue& value, int32_t& exponent, uint8_t& unit);
    // "Scaler: 0.001 Unit: ActiveEnergy".
    static std::string ScalerUnitText(int32_t exponent, uint8_t unit);
    // Encoded scaler_unit structure: 02 02 0F <exponent> 16 <unit>.
    static TBytes EncodeScalerUnit(int32_t exponent, uint8_t unit);
    // The value to write for a scaled value: divided by 10^exponent again; an integer type
    // declared for the attribute gives the nearest integer.
    static TDlmsValue UnscaleValue(const TDlmsValue& value, int32_t exponent, TDataType type);

    uint8_t FUnit = 0;     // unit code (0 = not known yet)
    int32_t FScaler = 0;   // exponent of ten
    TDlmsValue FValue;
};

}  // namespace dlms
