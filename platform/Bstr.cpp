// BSTR and SAFEARRAY allocation: the one allocator that host and plug-in share.

#include <cstdlib>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/Variant.h"

using namespace plat;

namespace {

// Largest BSTR accepted, in bytes.
constexpr uint32_t kMaxBstrBytes = 0x7FFFFFE0u;
// Largest array accepted, in bytes of element data.
constexpr uint64_t kMaxArrayBytes = 256u * 1024u * 1024u;

// Builds the BSTR layout: a 32-bit byte count, then the characters, then zero padding. The
// returned pointer is to the characters, so SysFreeString and SysStringByteLen step back
// sizeof(uint32_t) bytes to reach the count. Example: byteLen 5 gives total 4 + 5 + 2 + 1 = 12,
// and the three trailing zero bytes still give a full 16-bit zero at the next even offset. With
// bytes null the characters are zero-filled, so SysAllocStringLen(nullptr, n) yields n zero
// characters.
BSTR AllocBytes(const void* bytes, uint32_t byteLen) {
    // The cap keeps total below 2^31 even after the prefix and padding are added.
    if (byteLen > kMaxBstrBytes) return nullptr;
    // Length prefix, the characters, and a terminating 16-bit zero (two when the length is odd).
    size_t total = sizeof(uint32_t) + size_t{byteLen} + 2 + (byteLen & 1u);
    auto* raw = static_cast<char*>(std::malloc(total));
    if (!raw) return nullptr;
    std::memcpy(raw, &byteLen, sizeof byteLen);
    char* chars = raw + sizeof(uint32_t);
    if (bytes)
        std::memcpy(chars, bytes, byteLen);
    else
        std::memset(chars, 0, byteLen);
    std::memset(chars + byteLen, 0, 2 + (byteLen & 1u));
    return reinterpret_cast<BSTR>(chars);
}

// The descriptor is preceded by 8 bytes; the element type sits in the 4 just before it.
constexpr size_t kPrefix = 8;

// Accepts only one-dimensional arrays and leaves offset untouched on failure. The index is made
// relative to the lower bound in 64-bit arithmetic so two int32 values cannot overflow. Example:
// lLbound -2, cElements 4, cbElements 8; index 1 gives rel 3 and offset 24, index 2 gives rel 4
// and is rejected. For arrays from SafeArrayCreateVector the offset fits in 32 bits because
// element data is capped at kMaxArrayBytes.
bool IndexOk(SAFEARRAY* a, const int32_t* index, uint32_t& offset) {
    if (!a || !index || a->cDims != 1) return false;
    int64_t rel = int64_t{*index} - a->rgsabound[0].lLbound;
    if (rel < 0 || rel >= int64_t{a->rgsabound[0].cElements}) return false;
    offset = static_cast<uint32_t>(rel) * a->cbElements;
    return true;
}

}  // namespace

extern "C" {

// Counts UTF-16 units up to the terminator and gives up with null once the count passes the BSTR
// limit, so the scan stops there. An empty string gives a zero-length BSTR; null gives null.
BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    size_t n = 0;
    while (text[n] != 0) {
        if (++n > kMaxBstrBytes / 2) return nullptr;
    }
    return AllocBytes(text, static_cast<uint32_t>(n * 2));
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t len) {
    // Checking len first keeps len * 2 from wrapping; null text gives len zero characters.
    if (len > kMaxBstrBytes / 2) return nullptr;
    return AllocBytes(text, len * 2);
}

// Any byte count is kept as given, odd ones included; the bytes are not checked as UTF-16.
BSTR SysAllocStringByteLen(const char* bytes, uint32_t byteLen) { return AllocBytes(bytes, byteLen); }

// Frees the whole block by stepping back over the length prefix, so only pointers returned by
// these allocators may be passed.
void SysFreeString(BSTR text) {
    if (!text) return;
    std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

// Reads the prefix with memcpy; null reads as length 0.
uint32_t SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t len;
    std::memcpy(&len, reinterpret_cast<const char*>(text) - sizeof(uint32_t), sizeof len);
    return len;
}

// An odd byte length rounds down: 5 bytes report 2 characters.
uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

// Stores the element type in the 4 bytes just before the descriptor and sets FADF_HAVEVARTYPE,
// which is how SafeArrayGetVartype finds it again. Types with size 0 and more than kMaxArrayBytes
// of data give null; the 64-bit product keeps a huge element count from wrapping. Element data
// comes from calloc, so BSTR and interface slots start null and VARIANT slots match VariantInit.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements) {
    uint32_t size = plat::VariantElementSize(vt);
    if (size == 0 || uint64_t{size} * elements > kMaxArrayBytes) return nullptr;
    auto* raw = static_cast<char*>(std::calloc(1, kPrefix + sizeof(SAFEARRAY)));
    if (!raw) return nullptr;
    uint32_t vt32 = vt;
    std::memcpy(raw + kPrefix - 4, &vt32, 4);
    auto* a = reinterpret_cast<SAFEARRAY*>(raw + kPrefix);
    a->cDims = 1;
    a->fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) a->fFeatures |= FADF_BSTR;
    if (vt == VT_UNKNOWN) a->fFeatures |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) a->fFeatures |= FADF_DISPATCH;
    if (vt == VT_VARIANT) a->fFeatures |= FADF_VARIANT;
    a->cbElements = size;
    a->rgsabound[0].cElements = elements;
    a->rgsabound[0].lLbound = lowerBound;
    // Zero elements still allocate one slot, so pvData is never null on success.
    a->pvData = std::calloc(elements ? elements : 1, size);
    if (!a->pvData) {
        // Only the descriptor block exists at this point.
        std::free(raw);
        return nullptr;
    }
    return a;
}

// Prefers the stored type; an array without FADF_HAVEVARTYPE falls back to the BSTR, UNKNOWN,
// DISPATCH and VARIANT flags, and any other array gives E_INVALIDARG. The read before the
// descriptor assumes the kPrefix layout that SafeArrayCreateVector builds.
HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
    if (!a || !vt) return E_INVALIDARG;
    if (a->fFeatures & FADF_HAVEVARTYPE) {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<char*>(a) - 4, 4);
        *vt = static_cast<VARTYPE>(v);
    } else if (a->fFeatures & FADF_BSTR) {
        *vt = VT_BSTR;
    } else if (a->fFeatures & FADF_UNKNOWN) {
        *vt = VT_UNKNOWN;
    } else if (a->fFeatures & FADF_DISPATCH) {
        *vt = VT_DISPATCH;
    } else if (a->fFeatures & FADF_VARIANT) {
        *vt = VT_VARIANT;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

// Null is a no-op. An array locked through SafeArrayAccessData is refused and left intact.
// Otherwise each element's resource is released by type (BSTRs freed, VARIANTs cleared, interfaces
// released), then the data, then the block that starts kPrefix bytes before the descriptor.
HRESULT SafeArrayDestroy(SAFEARRAY* a) {
    if (!a) return S_OK;
    if (a->cLocks) return DISP_E_ARRAYISLOCKED;
    VARTYPE vt = VT_EMPTY;
    // If no type can be found vt stays VT_EMPTY, and elements are freed with the data without
    // per-element release.
    SafeArrayGetVartype(a, &vt);
    uint32_t n = a->cDims == 1 ? a->rgsabound[0].cElements : 0;
    char* data = static_cast<char*>(a->pvData);
    for (uint32_t i = 0; data && i < n; ++i) {
        char* p = data + size_t{i} * a->cbElements;
        if (vt == VT_BSTR) {
            BSTR s;
            std::memcpy(&s, p, sizeof s);
            SysFreeString(s);
        } else if (vt == VT_VARIANT) {
            VariantClear(reinterpret_cast<VARIANT*>(p));
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            IUnknown* u;
            std::memcpy(&u, p, sizeof u);
            if (u) u->Release();
        }
    }
    std::free(a->pvData);
    std::free(reinterpret_cast<char*>(a) - kPrefix);
    return S_OK;
}

uint32_t SafeArrayGetDim(SAFEARRAY* a) { return a ? a->cDims : 0; }
uint32_t SafeArrayGetElemsize(SAFEARRAY* a) { return a ? a->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* a, uint32_t dim, int32_t* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim != 1 || a->cDims != 1) return DISP_E_BADINDEX;
    *bound = a->rgsabound[0].lLbound;
    return S_OK;
}

// Computed in 64 bits: lLbound 5 with 3 elements gives 7; an empty array with lLbound 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* a, uint32_t dim, int32_t* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim != 1 || a->cDims != 1) return DISP_E_BADINDEX;
    *bound = static_cast<int32_t>(int64_t{a->rgsabound[0].lLbound} + a->rgsabound[0].cElements - 1);
    return S_OK;
}

// value receives a copy the caller owns: a new BSTR (null stays null), a VariantCopy of a VARIANT,
// or the raw bytes with an AddRef for interfaces. value must have room for cbElements bytes.
HRESULT SafeArrayGetElement(SAFEARRAY* a, const int32_t* index, void* value) {
    uint32_t offset = 0;
    if (!value) return E_INVALIDARG;
    if (!IndexOk(a, index, offset)) return DISP_E_BADINDEX;
    VARTYPE vt = VT_EMPTY;
    if (SafeArrayGetVartype(a, &vt) != S_OK) return E_INVALIDARG;
    char* p = static_cast<char*>(a->pvData) + offset;
    if (vt == VT_BSTR) {
        BSTR s;
        std::memcpy(&s, p, sizeof s);
        BSTR copy = s ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : nullptr;
        // On allocation failure value is left untouched.
        if (s && !copy) return E_OUTOFMEMORY;
        std::memcpy(value, &copy, sizeof copy);
    } else if (vt == VT_VARIANT) {
        auto* out = static_cast<VARIANT*>(value);
        // Initialising first keeps VariantCopy's clear of dest from acting on whatever the
        // caller's buffer held.
        VariantInit(out);
        return VariantCopy(out, reinterpret_cast<VARIANT*>(p));
    } else {
        std::memcpy(value, p, a->cbElements);
        if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            IUnknown* u;
            std::memcpy(&u, p, sizeof u);
            if (u) u->AddRef();
        }
    }
    return S_OK;
}

// For BSTR and interface arrays, value is the BSTR or interface pointer itself, not a pointer to
// one; for other types it points to the element data. The slot keeps its own copy or reference and
// releases the old one.
HRESULT SafeArrayPutElement(SAFEARRAY* a, const int32_t* index, const void* value) {
    uint32_t offset = 0;
    if (!IndexOk(a, index, offset)) return DISP_E_BADINDEX;
    VARTYPE vt = VT_EMPTY;
    if (SafeArrayGetVartype(a, &vt) != S_OK) return E_INVALIDARG;
    char* p = static_cast<char*>(a->pvData) + offset;
    if (vt == VT_BSTR) {
        auto s = static_cast<BSTR>(const_cast<void*>(value));
        // Copying before freeing the old string means a failed allocation leaves the slot intact,
        // and storing the slot's own BSTR back still reads live memory.
        BSTR copy = s ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        BSTR old;
        std::memcpy(&old, p, sizeof old);
        SysFreeString(old);
        std::memcpy(p, &copy, sizeof copy);
    } else if (vt == VT_VARIANT) {
        if (!value) return E_INVALIDARG;
        return VariantCopy(reinterpret_cast<VARIANT*>(p), static_cast<const VARIANT*>(value));
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        auto u = static_cast<IUnknown*>(const_cast<void*>(value));
        // AddRef before Release, so storing the interface already in the slot cannot drop its last
        // reference.
        if (u) u->AddRef();
        IUnknown* old;
        std::memcpy(&old, p, sizeof old);
        if (old) old->Release();
        std::memcpy(p, &u, sizeof u);
    } else {
        if (!value) return E_INVALIDARG;
        std::memcpy(p, value, a->cbElements);
    }
    return S_OK;
}

// Each call raises cLocks and must be paired with SafeArrayUnaccessData, or SafeArrayDestroy keeps
// refusing the array; nested accesses stack.
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
    if (!a || !data) return E_INVALIDARG;
    ++a->cLocks;
    *data = a->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    // An unbalanced unlock is rejected, so the counter cannot wrap.
    if (a->cLocks == 0) return E_UNEXPECTED;
    --a->cLocks;
    return S_OK;
}

// A null source gives *copy null and S_OK. The copy gets the same type, lower bound and count, and
// each element goes through SafeArrayPutElement, so BSTRs are duplicated, VARIANTs deep-copied and
// interfaces AddRef'd. On any failure the partial copy is destroyed and *copy stays null.
HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** copy) {
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    if (!a) return S_OK;
    VARTYPE vt = VT_EMPTY;
    if (a->cDims != 1 || SafeArrayGetVartype(a, &vt) != S_OK) return E_INVALIDARG;
    SAFEARRAY* c = SafeArrayCreateVector(vt, a->rgsabound[0].lLbound, a->rgsabound[0].cElements);
    if (!c) return E_OUTOFMEMORY;
    // Source elements are read with a->cbElements while puts write c->cbElements bytes, so the two
    // strides must agree.
    if (a->cbElements != c->cbElements) {
        SafeArrayDestroy(c);
        return E_INVALIDARG;
    }
    for (uint32_t i = 0; i < a->rgsabound[0].cElements; ++i) {
        char* src = static_cast<char*>(a->pvData) + size_t{i} * a->cbElements;
        int32_t index = static_cast<int32_t>(int64_t{a->rgsabound[0].lLbound} + i);
        HRESULT hr;
        // These types are passed as the pointer value itself, matching SafeArrayPutElement's
        // convention.
        if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            void* ptr;
            std::memcpy(&ptr, src, sizeof ptr);
            hr = SafeArrayPutElement(c, &index, ptr);
        } else {
            hr = SafeArrayPutElement(c, &index, src);
        }
        if (hr != S_OK) {
            SafeArrayDestroy(c);
            return hr;
        }
    }
    *copy = c;
    return S_OK;
}

void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
}

// A non-byref variant's owned value is released (array destroyed, BSTR freed, interface released)
// before zeroing; a byref variant is only zeroed. If the array is locked, the error is returned
// and the variant is left unchanged.
HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    VARTYPE vt = v->vt;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(v->parray);
            if (hr != S_OK) return hr;
        } else if (vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && v->punkVal) {
            v->punkVal->Release();
        }
    }
    std::memset(v, 0, sizeof *v);
    return S_OK;
}

// The duplicate is built in tmp and dest is cleared only after that succeeds, so a failed copy
// leaves dest untouched. Arrays are deep-copied, BSTRs duplicated and interfaces AddRef'd; other
// types, byref ones included, are copied bitwise. dest == src returns early so the source is not
// cleared before it is read.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (dest == src) return S_OK;
    VARIANT tmp;
    std::memcpy(&tmp, src, sizeof tmp);
    VARTYPE vt = src->vt;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            if (src->parray) {
                SAFEARRAY* c = nullptr;
                HRESULT hr = SafeArrayCopy(src->parray, &c);
                if (hr != S_OK) return hr;
                tmp.parray = c;
            }
        } else if (vt == VT_BSTR) {
            if (src->bstrVal) {
                tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                                    SysStringByteLen(src->bstrVal));
                if (!tmp.bstrVal) return E_OUTOFMEMORY;
            }
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && src->punkVal) {
            src->punkVal->AddRef();
        }
    }
    VariantClear(dest);
    std::memcpy(dest, &tmp, sizeof tmp);
    return S_OK;
}

// Goes through plat::Variant, so dest is written only after the conversion succeeds. Overflow maps
// to DISP_E_OVERFLOW, other VariantError to DISP_E_TYPEMISMATCH, and anything else to
// E_OUTOFMEMORY. Without VARIANT_ALPHABOOL a boolean becomes the string "-1" or "0".
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    try {
        Variant value = Variant::FromVARIANT(*src);
        Variant converted;
        if (vt == VT_BSTR && value.Type() == VT_BOOL && !(flags & VARIANT_ALPHABOOL))
            converted = Variant(std::string(value.AsBool() ? "-1" : "0"));
        else
            converted = value.ConvertTo(vt);
        VARIANT out;
        VariantInit(&out);
        converted.ToVARIANT(&out);
        VariantClear(dest);  // dest may be src: the value was read above
        std::memcpy(dest, &out, sizeof out);
        return S_OK;
    } catch (const VariantOverflowError&) {
        return DISP_E_OVERFLOW;
    } catch (const VariantError&) {
        return DISP_E_TYPEMISMATCH;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
}

namespace plat {

// Byte size of one element; 0 marks types that SafeArrayCreateVector rejects.
uint32_t VariantElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        // These slots hold the BSTR or interface pointer, not the data it points to.
        case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
        case VT_VARIANT: return sizeof(VARIANT);
        case VT_DECIMAL: return sizeof(DECIMAL);
        default: return 0;
    }
}

BSTR BstrFromUtf8(const std::string& text) {
    std::u16string w = Utf8ToUtf16(text);
    // Checked here so the cast to uint32_t below cannot truncate; oversized text or a failed
    // allocation gives null.
    if (w.size() > kMaxBstrBytes / 2) return nullptr;
    return SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
}

// The length comes from the prefix, so embedded zeros are kept; text must come from these
// allocators.
std::u16string U16FromBstr(const OLECHAR* text) {
    if (!text) return {};
    return std::u16string(text, SysStringLen(const_cast<BSTR>(text)));
}

std::string Utf8FromBstr(const OLECHAR* text) {
    if (!text) return {};
    return Utf16ToUtf8(std::u16string_view(text, SysStringLen(const_cast<BSTR>(text))));
}

Bstr& Bstr::operator=(Bstr&& o) noexcept {
    // Self-move is a no-op; otherwise the held string is freed before taking over the other one's.
    if (this != &o) {
        SysFreeString(s_);
        s_ = o.s_;
        o.s_ = nullptr;
    }
    return *this;
}

}  // namespace plat
