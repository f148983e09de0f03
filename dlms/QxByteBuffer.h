// TQxByteBuffer: growable bytes with a read position, big-endian numbers.
//
//   storage (FData, its length is the capacity)
//   +-------------------------------+-----------------+
//   | valid content (Size bytes)    | spare capacity  |
//   +-------------+-----------------+-----------------+
//   | read        | unread          |
//   0          Position          Size             Capacity
//
// Appending writes at Size and raises it; reading reads at Position and raises it.
// Every multi-byte number is big-endian: SetUInt16(0x1234) appends 12 34, SetUInt32(1) appends
// 00 00 00 01, SetFloat(1.0) appends 3F 80 00 00, and GetInt16 on FF FE gives -2.
//
// Errors: every checked reader and the Size/Position setters throw std::invalid_argument (the
// engine's "argument error") with a short message naming the operation ("GetUInt8", "getUInt16",
// "getUInt32", "getInt32", "getInt64", "getString", "get", "getFloat", "getDouble", "size",
// "position", ...); the buffer is unchanged when they do. Writers only fail when memory runs out.
//
// Storage grows geometrically on appends (at least doubling), so building or collecting a large
// reply byte by byte costs amortised constant time per byte. Positions and counts are full
// 32-bit values everywhere (Move, SubArray, ToArray and Trim handle buffers of any size).
// A buffer belongs to one connection and one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dlms {

using TBytes = std::vector<uint8_t>;

class TDlmsValue;

class TQxByteBuffer {
public:
    // Empty: no storage, Size 0, Position 0.
    TQxByteBuffer() = default;
    // Empty with storage of the given length (negative counts as 0).
    explicit TQxByteBuffer(int32_t capacity);
    // Capacity = bytes.size(), then all of them appended.
    explicit TQxByteBuffer(const TBytes& bytes);
    TQxByteBuffer(const uint8_t* bytes, std::size_t count);
    // The unread bytes of source; source's Position moves to its Size (it is consumed).
    static TQxByteBuffer TakeUnread(TQxByteBuffer& source);

    TQxByteBuffer(const TQxByteBuffer&) = default;
    TQxByteBuffer& operator=(const TQxByteBuffer&) = default;
    TQxByteBuffer(TQxByteBuffer&& other) noexcept;
    TQxByteBuffer& operator=(TQxByteBuffer&& other) noexcept;
    ~TQxByteBuffer() = default;

    // --- storage ----------------------------------------------------------------------------
    int32_t Capacity() const { return static_cast<int32_t>(FData.size()); }
    // 0: Clear and drop the storage. Otherwise resize keeping content; Size (and Position)
    // are clamped to the new capacity.
    void SetCapacity(int32_t n);
    int32_t Size() const { return FSize; }
    // Throws "size" when below 0 or above Capacity; pulls Position down to the new Size.
    void SetSize(int32_t value);
    int32_t Position() const { return FPosition; }
    // Throws "position" when below 0 or above Size.
    void SetPosition(int32_t value);
    int32_t Available() const { return FSize - FPosition; }
    // Size 0, Position 0; storage kept.
    void Clear();
    // Discards the bytes before Position, keeping the unread ones at the front; Position 0.
    void Trim();
    // Capacity at least index + count, Size raised to index + count, those bytes set to 0.
    void Zero(int32_t index, int32_t count);
    // Copies count bytes from srcPos to destPos (overlap safe), Size = destPos + count in every
    // case (this may shrink); Position clamped to the new Size. srcPos + count must lie inside
    // the storage (else "move").
    void Move(int32_t srcPos, int32_t destPos, int32_t count);
    // A copy of count bytes at index; the range must lie inside the valid content (else
    // "subArray").
    TBytes SubArray(int32_t index, int32_t count) const;
    // SubArray(0, Size).
    TBytes ToArray() const;
    // The storage itself: its length is the capacity, not Size.
    TBytes& GetData() { return FData; }
    const TBytes& GetData() const { return FData; }
    // Storage becomes bytes (moved in, not copied); Size = its length; Position kept when it
    // still fits, else clamped to the new Size.
    void SetData(TBytes bytes);
    // Raw access for block-wise work (valid until the next write that grows the buffer).
    const uint8_t* Data() const { return FData.data(); }
    uint8_t* Data() { return FData.data(); }
    // Pointer to the next unread byte (Data() + Position).
    const uint8_t* Current() const { return FData.data() + FPosition; }

    // --- writers: appending forms write at Size; index forms write in place ------------------
    void SetUInt8(uint8_t value);
    void SetUInt8(int32_t index, uint8_t value);
    void SetUInt16(uint16_t value);
    void SetUInt16(int32_t index, uint16_t value);
    void SetUInt32(uint32_t value);
    void SetUInt32(int32_t index, uint32_t value);
    void SetUInt64(uint64_t value);
    void SetInt8(int8_t value) { SetUInt8(static_cast<uint8_t>(value)); }
    void SetInt16(int16_t value) { SetUInt16(static_cast<uint16_t>(value)); }
    void SetInt32(int32_t value) { SetUInt32(static_cast<uint32_t>(value)); }
    void SetInt64(int64_t value) { SetUInt64(static_cast<uint64_t>(value)); }
    void SetFloat(float value);    // IEEE 754 single, big-endian
    void SetDouble(double value);  // IEEE 754 double, big-endian
    void SetArray(const TBytes& bytes);
    // count bytes of bytes from index; nothing when bytes is empty or count is 0. The range
    // must lie inside bytes (else "setArray").
    void SetArray(const TBytes& bytes, int32_t index, int32_t count);
    void SetArray(const uint8_t* bytes, std::size_t count);
    // The source's unread bytes; the source's Position advances past them.
    void SetArray(TQxByteBuffer& source);
    // count bytes from the source's Position (at most what it has, else "setArray"); its
    // Position advances by count.
    void SetArray(TQxByteBuffer& source, int32_t count);
    // Appends one value by its kind: empty nothing, byte array its bytes, unsigned/signed
    // 8-bit one byte, signed 32-bit four bytes, string its ASCII bytes, Boolean 1 or 0. Any
    // other kind throws "Invalid object type.".
    void Add(const TDlmsValue& value);

    // --- readers: plain forms read at Position and advance; index forms leave it alone ------
    uint8_t GetUInt8();
    uint8_t GetUInt8(int32_t index) const;
    int8_t GetInt8();
    uint16_t GetUInt16();
    uint16_t GetUInt16(int32_t index) const;
    int16_t GetInt16();
    uint32_t GetUInt32();
    uint32_t GetUInt32(int32_t index) const;
    int32_t GetInt32();
    int32_t GetInt32(int32_t index) const;
    int64_t GetInt64();
    int64_t GetInt64(int32_t index) const;
    uint64_t GetUInt64();
    uint64_t GetUInt64(int32_t index) const;
    float GetFloat();    // throws "getFloat" when fewer than 4 bytes are available
    double GetDouble();  // throws "getDouble" when fewer than 8 bytes are available
    // count bytes as 7-bit ASCII text (bytes above 0x7F become '?'); count 0 gives "".
    std::string GetString(int32_t count);
    std::string GetString(int32_t index, int32_t count) const;
    // Fills the whole of bytes; throws "get" when fewer are available.
    void Get(TBytes& bytes);
    // True (and Position advanced past them) when the next bytes equal bytes; false when they
    // differ or fewer are available (Position unchanged).
    bool Compare(const TBytes& bytes);

    // --- text forms ----------------------------------------------------------------------------
    // Upper-case hex, one space between bytes: 01 A2 FF. Empty for no bytes.
    static std::string ToHexString(const TBytes& bytes);
    // count bytes from index (clamped to the array); addSpace false gives 000A style.
    static std::string ToHexString(const TBytes& bytes, bool addSpace, int32_t index,
                                   int32_t count);
    static std::string ToHexString(const uint8_t* bytes, std::size_t count, bool addSpace);
    // The same over this buffer's valid content.
    std::string ToHex(bool addSpace, int32_t index, int32_t count) const;
    // ToHex(true, 0, Size): the whole valid content, regardless of Position.
    std::string ToString() const;
    // Spaces removed, then each pair of characters one byte, high nibble first (both letter
    // cases). Characters are not validated; an odd number of digits throws "HexToBytes".
    static TBytes HexToBytes(const std::string& text);

private:
    // Makes room for a write that ends at `end`: appends grow geometrically.
    void Grow(int64_t end);
    // Makes the capacity at least `end` exactly (Zero and Move).
    void GrowExact(int64_t end);
    void CheckRead(int32_t index, int32_t count, const char* what) const;

    TBytes FData;
    int32_t FSize = 0;
    int32_t FPosition = 0;
};

}  // namespace dlms
