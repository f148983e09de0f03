#pragma once
// OLE-compatible values: the binary VARIANT and BSTR that cross the binary interface, and the
// internal value type plat::Variant that mirrors them.
//
// VARIANT (16 bytes, same layout as the OLE one):
//
//   offset 0  vt          u16   type code (VT_*), VT_ARRAY / VT_BYREF flags or'ed in
//   offset 2  reserved    3 x u16
//   offset 8  value       8 bytes: the integer, real, date, currency, BSTR, interface or array
//                         pointer, or the pointer of a VT_BYREF value
//   (VT_DECIMAL overlays all 16 bytes, its own reserved field being vt)
//
//   e.g. VT_I4 with 1000:  03 00 00 00 00 00 00 00 | E8 03 00 00 00 00 00 00
//
// BSTR: pointer to the first UTF-16 unit of a string that is preceded by its length in BYTES
// (u32) and followed by a 16-bit zero that the length does not count. "AB" is stored as
//   04 00 00 00 | 41 00 42 00 | 00 00        and the BSTR points at the 41.
// A null BSTR is the empty string. Embedded zeros are allowed; the length is authoritative.
// BSTRs are allocated and freed only by libplatform.so (SysAllocString... / SysFreeString,
// exported with C linkage), so host and plug-in can free each other's strings.
//
// SAFEARRAY: a one-dimensional array created by SafeArrayCreateVector; the element type is kept
// in the four bytes before the descriptor, as OLE does for FADF_HAVEVARTYPE.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace plat {

using VARTYPE = uint16_t;
using HRESULT = int32_t;
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using VARIANT_BOOL = int16_t;
using SCODE = int32_t;
using DATE = double;  // days since 1899-12-30, fraction = time of day

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    // Codes of the host's own string variants: the value is a raw pointer to zero-terminated text,
    // ANSI for VT_ANSI_STRING and UTF-16 for VT_WIDE_STRING. Read on input, never produced.
    VT_ANSI_STRING = 0x0100,
    VT_WIDE_STRING = 0x0102,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// HRESULT values returned by the C functions below.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
// {00000000-0000-0000-C000-000000000046}
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// COM-style base interface: three stdcall slots in this order, no destructor slot. Objects are
// freed by their own Release at count zero.
struct IUnknown {
    virtual HRESULT PLAT_STDCALL QueryInterface(const GUID& iid, void** object) = 0;
    virtual uint32_t PLAT_STDCALL AddRef() = 0;
    virtual uint32_t PLAT_STDCALL Release() = 0;
};
using IDispatch = IUnknown;  // only passed around and reference-counted here

// Currency: fixed point, value * 10000.
struct CY {
    int64_t int64;
};

// 96-bit decimal: value = (sign ? -1 : 1) * (Hi32 * 2^64 + Lo64) / 10^scale, scale 0..28.
struct DECIMAL {
    uint16_t wReserved;
    uint8_t scale;
    uint8_t sign;  // 0 or DECIMAL_NEG
    uint32_t Hi32;
    uint64_t Lo64;
};
constexpr uint8_t DECIMAL_NEG = 0x80;

struct SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
};

struct SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
constexpr uint16_t FADF_HAVEVARTYPE = 0x0080;
constexpr uint16_t FADF_BSTR = 0x0100;
constexpr uint16_t FADF_UNKNOWN = 0x0200;
constexpr uint16_t FADF_DISPATCH = 0x0400;
constexpr uint16_t FADF_VARIANT = 0x0800;

struct VARIANT;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            uint16_t wReserved1;
            uint16_t wReserved2;
            uint16_t wReserved3;
            union {
                int64_t llVal;
                int32_t lVal;
                uint8_t bVal;
                int16_t iVal;
                float fltVal;
                double dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                uint8_t* pbVal;
                int16_t* piVal;
                int32_t* plVal;
                int64_t* pllVal;
                float* pfltVal;
                double* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                void* byref;
                int8_t cVal;
                uint16_t uiVal;
                uint32_t ulVal;
                uint64_t ullVal;
                int32_t intVal;
                uint32_t uintVal;
                DECIMAL* pdecVal;
                int8_t* pcVal;
                uint16_t* puiVal;
                uint32_t* pulVal;
                uint64_t* pullVal;
                int32_t* pintVal;
                uint32_t* puintVal;
                const char* pszVal;      // VT_ANSI_STRING
                const char16_t* pwszVal; // VT_WIDE_STRING
            };
        };
        DECIMAL decVal;
    };
};
#pragma GCC diagnostic pop

static_assert(sizeof(VARIANT) == 16, "VARIANT must keep the 16-byte OLE layout");
static_assert(sizeof(DECIMAL) == 16);
static_assert(offsetof(VARIANT, vt) == 0);
static_assert(offsetof(VARIANT, llVal) == 8);
#if defined(__i386__)
static_assert(sizeof(void*) == 4, "binary interface types assume 32-bit pointers on i386");
static_assert(sizeof(SAFEARRAY) == 24);
#endif

// Flags of VariantChangeType.
constexpr uint16_t VARIANT_NOVALUEPROP = 0x01;
constexpr uint16_t VARIANT_ALPHABOOL = 0x02;  // Boolean to text gives "True"/"False" instead of "-1"/"0"

}  // namespace plat

// ---- C functions shared by host and plug-in (exported by libplatform.so, unmangled) ----
extern "C" {

// New BSTR with a copy of the zero-terminated text; null text gives null.
PLAT_API plat::BSTR SysAllocString(const plat::OLECHAR* text);
// New BSTR of len units copied from text (may contain zeros), or left zero-filled when text is
// null. Null when len is too large (over 0x3FFFFFF0 units) or memory is short.
PLAT_API plat::BSTR SysAllocStringLen(const plat::OLECHAR* text, uint32_t len);
// New BSTR holding byteLen raw bytes (odd lengths allowed), zero-filled when bytes is null.
PLAT_API plat::BSTR SysAllocStringByteLen(const char* bytes, uint32_t byteLen);
// Frees a BSTR from the functions above; null is ignored.
PLAT_API void SysFreeString(plat::BSTR text);
// Length in UTF-16 units (byte length / 2); 0 for null.
PLAT_API uint32_t SysStringLen(plat::BSTR text);
// Length in bytes; 0 for null.
PLAT_API uint32_t SysStringByteLen(plat::BSTR text);

// Sets the variant to VT_EMPTY without freeing anything.
PLAT_API void VariantInit(plat::VARIANT* v);
// Frees what the variant owns (BSTR, array, interface reference) and sets it to VT_EMPTY.
// VT_BYREF and the host string codes own nothing. E_INVALIDARG for null.
PLAT_API plat::HRESULT VariantClear(plat::VARIANT* v);
// Clears dest, then makes it a deep copy of src (strings and arrays copied, interfaces AddRef'ed).
PLAT_API plat::HRESULT VariantCopy(plat::VARIANT* dest, const plat::VARIANT* src);
// Converts src to type vt into dest (dest may equal src). Handles the numeric types, currency,
// date, Boolean, BSTR, empty and null; numbers as text use '.' as decimal separator. Results:
// DISP_E_TYPEMISMATCH (impossible), DISP_E_OVERFLOW (out of range), DISP_E_BADVARTYPE.
PLAT_API plat::HRESULT VariantChangeType(plat::VARIANT* dest, const plat::VARIANT* src, uint16_t flags,
                                         plat::VARTYPE vt);

// One-dimensional arrays. vt is an element type (not VT_EMPTY/VT_NULL/VT_ARRAY/VT_BYREF).
// Null when the type is not supported or the size would exceed 256 MiB.
PLAT_API plat::SAFEARRAY* SafeArrayCreateVector(plat::VARTYPE vt, int32_t lowerBound, uint32_t elements);
// Frees the elements (BSTRs, variants, interfaces) and the array. DISP_E_ARRAYISLOCKED while locked.
PLAT_API plat::HRESULT SafeArrayDestroy(plat::SAFEARRAY* array);
PLAT_API plat::HRESULT SafeArrayGetVartype(plat::SAFEARRAY* array, plat::VARTYPE* vt);
PLAT_API uint32_t SafeArrayGetDim(plat::SAFEARRAY* array);
PLAT_API uint32_t SafeArrayGetElemsize(plat::SAFEARRAY* array);
PLAT_API plat::HRESULT SafeArrayGetLBound(plat::SAFEARRAY* array, uint32_t dim, int32_t* bound);
PLAT_API plat::HRESULT SafeArrayGetUBound(plat::SAFEARRAY* array, uint32_t dim, int32_t* bound);
// Copies element `index` out: a BSTR/VARIANT is deep-copied, an interface AddRef'ed.
PLAT_API plat::HRESULT SafeArrayGetElement(plat::SAFEARRAY* array, const int32_t* index, void* value);
// Stores a copy of *value (BSTR: pass the BSTR itself; VARIANT/other: pass its address).
PLAT_API plat::HRESULT SafeArrayPutElement(plat::SAFEARRAY* array, const int32_t* index, const void* value);
PLAT_API plat::HRESULT SafeArrayAccessData(plat::SAFEARRAY* array, void** data);
PLAT_API plat::HRESULT SafeArrayUnaccessData(plat::SAFEARRAY* array);
PLAT_API plat::HRESULT SafeArrayCopy(plat::SAFEARRAY* array, plat::SAFEARRAY** copy);
}

namespace plat {

// ---- C++ helpers for BSTR ----

// Size in bytes of one array element of type vt; 0 for types an array cannot hold.
PLAT_API uint32_t VariantElementSize(VARTYPE vt);
// New BSTR from UTF-8 (never null: "" gives an empty BSTR).
PLAT_API BSTR BstrFromUtf8(const std::string& text);
// UTF-8 text of a BSTR (null gives ""); embedded zeros are kept.
PLAT_API std::string Utf8FromBstr(const OLECHAR* text);
PLAT_API std::u16string U16FromBstr(const OLECHAR* text);

// Owning BSTR holder.
class PLAT_API Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& utf8) : s_(BstrFromUtf8(utf8)) {}
    ~Bstr() { SysFreeString(s_); }
    Bstr(Bstr&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Bstr& operator=(Bstr&& o) noexcept;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return s_; }
    BSTR release() { BSTR r = s_; s_ = nullptr; return r; }
    std::string Utf8() const { return Utf8FromBstr(s_); }
private:
    BSTR s_ = nullptr;
};

// ---- Internal value type ----

// Thrown when a value cannot be converted to the requested type. The message names both types,
// e.g. "Could not convert variant of type (String) into type (Double)" or "Overflow while
// converting variant of type (Int64) into type (Integer)".
class PLAT_API VariantError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The value exists in the target type's kind but not within its range.
class PLAT_API VariantOverflowError : public VariantError {
public:
    using VariantError::VariantError;
};

// A value of one of the OLE types, text held as UTF-8. The type code is the VT_* code of the
// binary VARIANT it converts to and from:
//   VT_EMPTY, VT_NULL                     no value
//   VT_I1 .. VT_UI8, VT_INT, VT_UINT      integers (kept with their own width and signedness)
//   VT_BOOL                               Boolean
//   VT_R4, VT_R8                          reals
//   VT_DATE                               OLE date (days since 1899-12-30) as a double
//   VT_CY                                 currency, value * 10000 as int64
//   VT_DECIMAL                            96-bit decimal (kept as the DECIMAL)
//   VT_ERROR                              SCODE
//   VT_BSTR                               text (UTF-8)
//   VT_UNKNOWN, VT_DISPATCH               interface pointer, one reference held
//   VT_ARRAY | element type               one-dimensional array of Variants indexed from LowerBound()
//                                         (elements of type VT_VARIANT arrays may be of any type)
//
// Conversions (AsString, AsInt64, ...) follow the usual variant rules: Empty is 0 / "" / false,
// Null and interfaces convert to nothing else (VariantError), Booleans are -1 / 0 as numbers and
// "True" / "False" as text, reals round half to even when made integers, text is parsed with '.'
// as decimal separator ("True"/"False" accepted as Booleans). Out-of-range results throw
// VariantError rather than wrap.
class PLAT_API Variant {
public:
    Variant() = default;  // VT_EMPTY
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    Variant(bool v);
    Variant(int8_t v);
    Variant(uint8_t v);
    Variant(int16_t v);
    Variant(uint16_t v);
    Variant(int32_t v);
    Variant(uint32_t v);
    Variant(long v);           // VT_I4 or VT_I8 by its width
    Variant(unsigned long v);  // VT_UI4 or VT_UI8 by its width
    Variant(long long v);      // VT_I8
    Variant(unsigned long long v);  // VT_UI8
    Variant(float v);
    Variant(double v);
    Variant(const char* utf8);  // null gives ""
    Variant(std::string utf8);
    Variant(std::string_view utf8);
    // Takes one reference of the interface (AddRef); null gives VT_EMPTY. vt is VT_UNKNOWN or
    // VT_DISPATCH.
    Variant(IUnknown* unknown, VARTYPE vt = VT_UNKNOWN);
    Variant(std::nullptr_t) = delete;

    static Variant Null();
    static Variant Date(double oleDate);
    static Variant Currency(int64_t scaledBy10000);
    static Variant CurrencyFromDouble(double value);  // rounds to 4 decimals; VariantError if out of range
    static Variant Error(SCODE code);
    static Variant Decimal(const DECIMAL& value);
    static Variant Int(int32_t v);    // VT_INT
    static Variant UInt(uint32_t v);  // VT_UINT
    // Array of elements (vt VT_ARRAY|elementType). Elements of another type are converted to
    // elementType (VariantError when impossible) unless elementType is VT_VARIANT.
    static Variant Array(std::vector<Variant> elements, VARTYPE elementType = VT_VARIANT, int32_t lowerBound = 0);

    VARTYPE Type() const { return vt_; }
    bool IsEmpty() const { return vt_ == VT_EMPTY; }
    bool IsNull() const { return vt_ == VT_NULL; }
    bool IsEmptyOrNull() const { return vt_ == VT_EMPTY || vt_ == VT_NULL; }
    bool IsString() const { return vt_ == VT_BSTR; }
    bool IsArray() const { return (vt_ & VT_ARRAY) != 0; }
    bool IsInteger() const;  // one of the integer types
    bool IsNumeric() const;  // integer, Boolean, real, currency, date or decimal
    bool IsInterface() const { return vt_ == VT_UNKNOWN || vt_ == VT_DISPATCH; }

    std::string AsString() const;
    // Like AsString, but "" for Null.
    std::string AsStringOrEmpty() const;
    int64_t AsInt64() const;
    uint64_t AsUInt64() const;
    int32_t AsInt32() const;
    double AsDouble() const;
    bool AsBool() const;
    int64_t AsCurrency() const;   // value * 10000
    double AsDate() const;        // OLE date
    SCODE AsError() const;        // VT_ERROR only
    DECIMAL AsDecimal() const;    // VT_DECIMAL only
    IUnknown* AsUnknown() const;  // borrowed pointer (no AddRef); VariantError unless an interface

    // Array access (VariantError unless IsArray()).
    VARTYPE ElementType() const;
    int32_t LowerBound() const;
    const std::vector<Variant>& Elements() const;
    std::vector<Variant>& Elements();

    // Converts to type vt by the rules above (VT_ARRAY types: element-wise). Throws VariantError.
    Variant ConvertTo(VARTYPE vt) const;

    // Equal when the type codes are equal and the values are (texts byte for byte, interfaces by
    // pointer, arrays element by element with equal bounds; NaN never equals).
    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

    // Binary form for the interface: *out is cleared with VariantClear first, then receives a new
    // BSTR / SAFEARRAY / interface reference that the receiver frees with VariantClear.
    void ToVARIANT(VARIANT* out) const;
    VARIANT ToVARIANT() const;
    // Reads a binary VARIANT (VT_BYREF values dereferenced; the host string codes read as text;
    // arrays of any supported element type, nested at most 16 deep and 16M elements long).
    // Throws VariantError for a type it cannot represent.
    static Variant FromVARIANT(const VARIANT& v);

    // Name of a type code for messages: "Empty", "Null", "Smallint", "Integer", "Single",
    // "Double", "Currency", "Date", "String", "Dispatch", "Error", "Boolean", "Variant",
    // "Unknown", "Decimal", "ShortInt", "Byte", "Word", "LongWord", "Int64", "UInt64",
    // "Array of ..." and "Unknown type (0x..)".
    static std::string TypeName(VARTYPE vt);

private:
    void Reset() noexcept;
    void CopyFrom(const Variant& other);

    VARTYPE vt_ = VT_EMPTY;
    union {
        int64_t i;
        uint64_t u;
        double d;
        IUnknown* unk;
    } n_{};
    DECIMAL dec_{};
    std::string str_;
    std::vector<Variant> arr_;
    int32_t lbound_ = 0;
};

}  // namespace plat
