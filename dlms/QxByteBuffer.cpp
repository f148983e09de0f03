/*
 * Keeps a byte vector whose length is the capacity, plus a valid Size and a read Position, and
 * offers big-endian writers that append at Size and readers that consume at Position. Appending
 * writers go through Grow, which enlarges the storage geometrically, while Zero and Move use
 * GrowExact to reach a precise length. Readers check their range with CheckRead before touching
 * storage and only then advance Position, so a failed read leaves the buffer as it was. Text
 * helpers turn bytes into upper-case hex and back.
 */
#include "dlms/QxByteBuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dlms/DlmsValue.h"

namespace dlms {

namespace {

// Sizes and positions are int32_t, so storage is capped at the largest int32_t; growth past it
// throws length_error.
constexpr int64_t kMaxBuffer = std::numeric_limits<int32_t>::max();

[[noreturn]] void ArgumentError(const char* what) { throw std::invalid_argument(what); }

// A range [index, index + count) inside [0, limit).
bool InRange(int64_t index, int64_t count, int64_t limit) {
    // All three are int64_t, so index + count cannot overflow for int32_t inputs; count 0 at index
    // == limit counts as in range.
    return index >= 0 && count >= 0 && index + count <= limit;
}

}  // namespace

TQxByteBuffer::TQxByteBuffer(int32_t capacity) {
    // Only the storage is sized; Size stays 0, so the buffer starts empty with room for capacity
    // bytes.
    if (capacity > 0) FData.resize(static_cast<std::size_t>(capacity));
}

TQxByteBuffer::TQxByteBuffer(const TBytes& bytes) : FData(bytes), FSize(static_cast<int32_t>(bytes.size())) {}

TQxByteBuffer::TQxByteBuffer(const uint8_t* bytes, std::size_t count) {
    SetArray(bytes, count);
}

TQxByteBuffer TQxByteBuffer::TakeUnread(TQxByteBuffer& source) {
    // Reserving exactly Available() bytes lets the copy below fit without another growth step;
    // SetArray(source) then moves source's Position to its Size.
    TQxByteBuffer result(source.Available());
    result.SetArray(source);
    return result;
}

TQxByteBuffer::TQxByteBuffer(TQxByteBuffer&& other) noexcept
    : FData(std::move(other.FData)), FSize(other.FSize), FPosition(other.FPosition) {
    // The moved-from buffer is reset to empty so its Size and Position never point past its
    // now-empty storage.
    other.FData.clear();
    other.FSize = 0;
    other.FPosition = 0;
}

TQxByteBuffer& TQxByteBuffer::operator=(TQxByteBuffer&& other) noexcept {
    // Self-move is skipped; otherwise moving FData out and then clearing other.FData would empty
    // this buffer.
    if (this != &other) {
        FData = std::move(other.FData);
        FSize = other.FSize;
        FPosition = other.FPosition;
        other.FData.clear();
        other.FSize = 0;
        other.FPosition = 0;
    }
    return *this;
}

// --- storage ----------------------------------------------------------------------------------

void TQxByteBuffer::SetCapacity(int32_t n) {
    if (n <= 0) {
        Clear();
        // Swapping with a temporary releases the allocation, which clear() or resize(0) on a
        // std::vector would keep.
        TBytes().swap(FData);
        return;
    }
    FData.resize(static_cast<std::size_t>(n));
    // Size is clamped first, then Position to the new Size, so Position <= Size <= Capacity still
    // holds: Size 10, Position 8, SetCapacity(5) gives Size 5, Position 5.
    if (FSize > n) FSize = n;
    if (FPosition > FSize) FPosition = FSize;
}

void TQxByteBuffer::SetSize(int32_t value) {
    // The bound is Capacity, not Size, so Size may be raised over spare storage whose bytes were
    // never written by an append.
    if (value < 0 || value > Capacity()) ArgumentError("size");
    FSize = value;
    if (FPosition > FSize) FPosition = FSize;
}

void TQxByteBuffer::SetPosition(int32_t value) {
    if (value < 0 || value > FSize) ArgumentError("position");
    FPosition = value;
}

void TQxByteBuffer::Clear() {
    FSize = 0;
    FPosition = 0;
}

void TQxByteBuffer::Trim() {
    // Every byte has been read: nothing to move, the buffer simply empties.
    if (FPosition == FSize) {
        FSize = 0;
    } else if (FPosition != 0) {
        // Move sets Size to destPos + count, the unread count: Size 10, Position 4 moves six bytes
        // to 0, giving Size 6, then Position 0.
        Move(FPosition, 0, FSize - FPosition);
    }
    FPosition = 0;
}

void TQxByteBuffer::Zero(int32_t index, int32_t count) {
    // The sum is taken in int64_t so index + count cannot wrap before the kMaxBuffer test.
    if (index < 0 || count < 0 || int64_t{index} + count > kMaxBuffer) ArgumentError("zero");
    GrowExact(int64_t{index} + count);
    // Size only grows here; zeroing bytes inside the content leaves Size as it was.
    if (index + count > FSize) FSize = index + count;
    if (count > 0) std::memset(FData.data() + index, 0, static_cast<std::size_t>(count));
}

void TQxByteBuffer::Move(int32_t srcPos, int32_t destPos, int32_t count) {
    if (!InRange(srcPos, count, Capacity()) || destPos < 0 ||
        int64_t{destPos} + count > kMaxBuffer)
        ArgumentError("move");
    GrowExact(int64_t{destPos} + count);
    if (count > 0 && srcPos != destPos)
        std::memmove(FData.data() + destPos, FData.data() + srcPos, static_cast<std::size_t>(count));
    // Size becomes the end of the copied block even below the old Size: Move(0, 0, 3) on a 10-byte
    // buffer leaves 3 bytes.
    FSize = destPos + count;
    if (FPosition > FSize) FPosition = FSize;
}

TBytes TQxByteBuffer::SubArray(int32_t index, int32_t count) const {
    if (!InRange(index, count, FSize)) ArgumentError("subArray");
    return TBytes(FData.begin() + index, FData.begin() + index + count);
}

TBytes TQxByteBuffer::ToArray() const { return TBytes(FData.begin(), FData.begin() + FSize); }

void TQxByteBuffer::SetData(TBytes bytes) {
    if (bytes.size() > static_cast<std::size_t>(kMaxBuffer)) ArgumentError("size");
    FData = std::move(bytes);
    FSize = static_cast<int32_t>(FData.size());
    if (FPosition > FSize) FPosition = FSize;
}

void TQxByteBuffer::Grow(int64_t end) {
    if (end <= Capacity()) return;
    if (end > kMaxBuffer) throw std::length_error("TQxByteBuffer: too large");
    // At least the write plus 10 spare bytes, and at least double, so appending N bytes one at
    // a time copies O(N) bytes in all.
    int64_t target = std::max<int64_t>(end + 10, int64_t{Capacity()} * 2);
    // end already passed the kMaxBuffer check, so this only trims the doubling. From capacity 0,
    // appending one byte gives target max(11, 0) = 11; the twelfth byte gives max(22, 22) = 22.
    target = std::min<int64_t>(target, kMaxBuffer);
    FData.resize(static_cast<std::size_t>(target));
}

void TQxByteBuffer::GrowExact(int64_t end) {
    if (end <= Capacity()) return;
    if (end > kMaxBuffer) throw std::length_error("TQxByteBuffer: too large");
    // No spare bytes are added, unlike Grow.
    FData.resize(static_cast<std::size_t>(end));
}

// --- writers ---------------------------------------------------------------------------------

void TQxByteBuffer::SetUInt8(uint8_t value) {
    Grow(int64_t{FSize} + 1);
    // Grow may reallocate, so storage is indexed only after it returns.
    FData[static_cast<std::size_t>(FSize)] = value;
    ++FSize;
}

void TQxByteBuffer::SetUInt8(int32_t index, uint8_t value) {
    if (index < 0) ArgumentError("setUInt8");
    // Index forms write in place and never change Size; a byte written past Size stays outside the
    // content until Size is raised.
    Grow(int64_t{index} + 1);
    FData[static_cast<std::size_t>(index)] = value;
}

void TQxByteBuffer::SetUInt16(uint16_t value) {
    // Writes through the index form at the old Size, then raises Size by two; SetUInt32 follows
    // the same pattern.
    SetUInt16(FSize, value);
    FSize += 2;
}

void TQxByteBuffer::SetUInt16(int32_t index, uint16_t value) {
    if (index < 0) ArgumentError("setUInt16");
    Grow(int64_t{index} + 2);
    uint8_t* p = FData.data() + index;
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void TQxByteBuffer::SetUInt32(uint32_t value) {
    SetUInt32(FSize, value);
    FSize += 4;
}

void TQxByteBuffer::SetUInt32(int32_t index, uint32_t value) {
    if (index < 0) ArgumentError("setUInt32");
    Grow(int64_t{index} + 4);
    uint8_t* p = FData.data() + index;
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void TQxByteBuffer::SetUInt64(uint64_t value) {
    Grow(int64_t{FSize} + 8);
    uint8_t* p = FData.data() + FSize;
    // Fills from the last byte backwards, taking the low byte each time, so p[0] gets the most
    // significant byte: 1 is written as 00 00 00 00 00 00 00 01.
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    FSize += 8;
}

// std::bit_cast keeps the IEEE bit pattern, which SetUInt32 then writes big-endian.
void TQxByteBuffer::SetFloat(float value) { SetUInt32(std::bit_cast<uint32_t>(value)); }

void TQxByteBuffer::SetDouble(double value) { SetUInt64(std::bit_cast<uint64_t>(value)); }

void TQxByteBuffer::SetArray(const TBytes& bytes) { SetArray(bytes.data(), bytes.size()); }

void TQxByteBuffer::SetArray(const TBytes& bytes, int32_t index, int32_t count) {
    // The early return comes before the range check, so any index is accepted when count is 0.
    if (bytes.empty() || count == 0) return;
    if (!InRange(index, count, static_cast<int64_t>(bytes.size()))) ArgumentError("setArray");
    SetArray(bytes.data() + index, static_cast<std::size_t>(count));
}

void TQxByteBuffer::SetArray(const uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    if (count > static_cast<std::size_t>(kMaxBuffer)) throw std::length_error("TQxByteBuffer: too large");
    Grow(int64_t{FSize} + static_cast<int64_t>(count));
    std::memcpy(FData.data() + FSize, bytes, count);
    FSize += static_cast<int32_t>(count);
}

void TQxByteBuffer::SetArray(TQxByteBuffer& source) { SetArray(source, source.Available()); }

void TQxByteBuffer::SetArray(TQxByteBuffer& source, int32_t count) {
    if (count < 0 || count > source.Available()) ArgumentError("setArray");
    if (count == 0) return;
    if (&source == this) {
        // Appending our own unread bytes: copy first, the storage may move while growing.
        TBytes copy(Current(), Current() + count);
        FPosition += count;
        SetArray(copy.data(), copy.size());
        return;
    }
    // Bytes are copied from the source's storage first; only then does its Position move past
    // them.
    SetArray(source.Current(), static_cast<std::size_t>(count));
    source.FPosition += count;
}

void TQxByteBuffer::Add(const TDlmsValue& value) {
    // Each kind maps to a fixed width; numeric kinds are read through AsInt64 and truncated to
    // that width.
    switch (value.Kind()) {
    case TValueKind::Empty:
        return;
    case TValueKind::Bytes:
        SetArray(value.AsBytes());
        return;
    case TValueKind::UInt8:
    case TValueKind::Int8:
        // Int8 -1 arrives as AsInt64() == -1 and is written as FF.
        SetUInt8(static_cast<uint8_t>(value.AsInt64()));
        return;
    case TValueKind::Int32:
        SetUInt32(static_cast<uint32_t>(value.AsInt64()));
        return;
    case TValueKind::String: {
        const std::string& s = value.AsString();
        // Room for all characters is made once, then bytes are stored directly; a multi-byte UTF-8
        // character becomes one '?' per byte.
        Grow(int64_t{FSize} + static_cast<int64_t>(s.size()));
        for (char c : s) {
            const auto b = static_cast<uint8_t>(c);
            FData[static_cast<std::size_t>(FSize++)] = b < 0x80 ? b : static_cast<uint8_t>('?');
        }
        return;
    }
    case TValueKind::Boolean:
        SetUInt8(value.AsBool() ? 1 : 0);
        return;
    default:
        ArgumentError("Invalid object type.");
    }
}

// --- readers ---------------------------------------------------------------------------------

void TQxByteBuffer::CheckRead(int32_t index, int32_t count, const char* what) const {
    // The sum is formed in int64_t so a large count cannot wrap past the FSize test.
    if (index < 0 || int64_t{index} + count > FSize) ArgumentError(what);
}

uint8_t TQxByteBuffer::GetUInt8() {
    // The read is checked first and Position advances only on success, keeping the buffer
    // unchanged on failure; the other plain readers use the same order.
    const uint8_t v = GetUInt8(FPosition);
    ++FPosition;
    return v;
}

uint8_t TQxByteBuffer::GetUInt8(int32_t index) const {
    CheckRead(index, 1, "GetUInt8");
    return FData[static_cast<std::size_t>(index)];
}

int8_t TQxByteBuffer::GetInt8() { return static_cast<int8_t>(GetUInt8()); }

uint16_t TQxByteBuffer::GetUInt16() {
    const uint16_t v = GetUInt16(FPosition);
    FPosition += 2;
    return v;
}

uint16_t TQxByteBuffer::GetUInt16(int32_t index) const {
    CheckRead(index, 2, "getUInt16");
    const uint8_t* p = FData.data() + index;
    // p[0] << 8 is done in int, so no bits are lost before the cast: 12 34 gives 0x1234.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

int16_t TQxByteBuffer::GetInt16() { return static_cast<int16_t>(GetUInt16()); }

static uint32_t Load32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t TQxByteBuffer::GetUInt32() {
    const uint32_t v = GetUInt32(FPosition);
    FPosition += 4;
    return v;
}

uint32_t TQxByteBuffer::GetUInt32(int32_t index) const {
    CheckRead(index, 4, "getUInt32");
    return Load32(FData.data() + index);
}

int32_t TQxByteBuffer::GetInt32() {
    const int32_t v = GetInt32(FPosition);
    FPosition += 4;
    return v;
}

int32_t TQxByteBuffer::GetInt32(int32_t index) const {
    CheckRead(index, 4, "getInt32");
    return static_cast<int32_t>(Load32(FData.data() + index));
}

int64_t TQxByteBuffer::GetInt64() {
    const int64_t v = GetInt64(FPosition);
    FPosition += 8;
    return v;
}

int64_t TQxByteBuffer::GetInt64(int32_t index) const {
    // Reuses the unsigned reader; the cast gives the two's-complement value, so eight FF bytes
    // read as -1.
    return static_cast<int64_t>(GetUInt64(index));
}

// Goes through GetInt64, which does the check and advances Position by 8.
uint64_t TQxByteBuffer::GetUInt64() { return static_cast<uint64_t>(GetInt64()); }

uint64_t TQxByteBuffer::GetUInt64(int32_t index) const {
    CheckRead(index, 8, "getInt64");
    const uint8_t* p = FData.data() + index;
    return (uint64_t{Load32(p)} << 32) | Load32(p + 4);
}

float TQxByteBuffer::GetFloat() {
    // Checked here so the error names getFloat rather than the inner getUInt32.
    CheckRead(FPosition, 4, "getFloat");
    return std::bit_cast<float>(GetUInt32());
}

double TQxByteBuffer::GetDouble() {
    CheckRead(FPosition, 8, "getDouble");
    return std::bit_cast<double>(GetUInt64());
}

std::string TQxByteBuffer::GetString(int32_t count) {
    std::string s = GetString(FPosition, count);
    FPosition += count;
    return s;
}

std::string TQxByteBuffer::GetString(int32_t index, int32_t count) const {
    // count 0 returns before any check, so the index is not validated in that case.
    if (count == 0) return std::string();
    if (count < 0) ArgumentError("getString");
    CheckRead(index, count, "getString");
    std::string s(reinterpret_cast<const char*>(FData.data() + index), static_cast<std::size_t>(count));
    // Bytes above 0x7F become '?', keeping the text 7-bit: 41 C3 gives "A?".
    for (char& c : s)
        if (static_cast<uint8_t>(c) > 0x7F) c = '?';
    return s;
}

void TQxByteBuffer::Get(TBytes& bytes) {
    if (static_cast<int64_t>(bytes.size()) > Available()) ArgumentError("get");
    // An empty vector passes the size check and returns without moving Position.
    if (bytes.empty()) return;
    std::memcpy(bytes.data(), Current(), bytes.size());
    FPosition += static_cast<int32_t>(bytes.size());
}

bool TQxByteBuffer::Compare(const TBytes& bytes) {
    if (static_cast<int64_t>(bytes.size()) > Available()) return false;
    // An empty pattern skips memcmp and matches, advancing Position by zero.
    if (!bytes.empty() && std::memcmp(Current(), bytes.data(), bytes.size()) != 0) return false;
    FPosition += static_cast<int32_t>(bytes.size());
    return true;
}

// --- text forms --------------------------------------------------------------------------------

std::string TQxByteBuffer::ToHexString(const uint8_t* bytes, std::size_t count, bool addSpace) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    if (count == 0) return s;
    // Exact length up front: three bytes give 3*3-1 = 8 characters with spaces, 6 without.
    s.resize(addSpace ? 3 * count - 1 : 2 * count);
    char* out = s.data();
    for (std::size_t i = 0; i < count; ++i) {
        if (addSpace && i != 0) *out++ = ' ';
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0x0F];
    }
    return s;
}

std::string TQxByteBuffer::ToHexString(const TBytes& bytes) {
    return ToHexString(bytes.data(), bytes.size(), true);
}

std::string TQxByteBuffer::ToHexString(const TBytes& bytes, bool addSpace, int32_t index,
                                       int32_t count) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    // Requests outside the array give an empty string instead of throwing.
    if (index < 0 || count <= 0 || index >= size) return std::string();
    // count is clamped to what remains: size 5, index 3, count 10 gives n = 2 bytes.
    const int64_t n = std::min<int64_t>(count, size - index);
    return ToHexString(bytes.data() + index, static_cast<std::size_t>(n), addSpace);
}

std::string TQxByteBuffer::ToHex(bool addSpace, int32_t index, int32_t count) const {
    if (index < 0 || count <= 0 || index >= FSize) return std::string();
    const int32_t n = std::min(count, FSize - index);
    return ToHexString(FData.data() + index, static_cast<std::size_t>(n), addSpace);
}

std::string TQxByteBuffer::ToString() const { return ToHex(true, 0, FSize); }

TBytes TQxByteBuffer::HexToBytes(const std::string& text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    if (digits.size() % 2 != 0) ArgumentError("HexToBytes");
    // Maps by ASCII range: digits subtract 48, 'A'..'F' subtract 55 and 'a'..'f' subtract 87, so
    // 'A' and 'a' both give 10.
    auto nibble = [](char ch) {
        const int c = static_cast<unsigned char>(ch);
        if (c <= '9') return c - 48;
        if (c <= 'Z') return c - 55;
        return c - 87;
    };
    TBytes out(digits.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>((nibble(digits[2 * i]) << 4) + nibble(digits[2 * i + 1]));
    return out;
}

}  // namespace dlms
