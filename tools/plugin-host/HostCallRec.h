// The host's view of the call record that travels with every call into a plug-in.
//
// The host lays the record out itself, byte for byte, and never shares a struct definition with the
// plug-in: both sides agree only on the bytes. All fields are little-endian and packed.
//
//   offset size field         dir     meaning
//   0      4    Size          in      102 for commands and data calls
//   4      1    Flags         in      bit 0x40: Params held an interface variable during the call
//   5      4    Instance      in/out  instance handle written by CreatePluginInstance, 0 = none
//   9      4    HostID        in      the host's id of this instance
//   13     4    DataSourceID  in      data source the call concerns
//   17     4    ClientID      in      client connection within the data source
//   21     1    DataFlags     in      ProcessData bits / SET-STATE state mask
//   22     4    Params        in      native list address, or address of a variable holding an IlumoParamsListA*
//   26     13   Data          in/out  value slot
//   39     13   Result        in/out  value slot
//   52     50   ClientName    in      zero-terminated ANSI text
//
// Value slot (13 bytes):   0 Count i32 | 4 Size i32 | 8 Kind u8 | 9 Value u32
//
// Worked example: a "LOAD" command for host id 7 with a native list at 0x5655A010:
//   66 00 00 00 | 00 | 00 00 00 00 | 07 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 | 10 A0 55 56 | 13 x 00 | ...
//   Size=102      Flags Instance      HostID        DataSource    Client        DF   Params
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

static_assert(sizeof(void*) == 4, "the plug-in binary interface has 32-bit pointers");

namespace host {

inline constexpr uint32_t kCallRecSize = 102;
inline constexpr uint32_t kModuleInfoHeaderSize = 33;

// Kinds of a value slot.
enum SlotKind : uint8_t {
  kKindNativeList = 1,
  kKindBytesWritten = 2,
  kKindHostBlock = 4,
  kKindStatus = 5,
  kKindUnloadNotice = 6,
  kKindClientEvent = 7,
  kKindNativeListNoCheck = 8,
  kKindInterface = 9,
};

inline constexpr uint32_t kUnloadNoticeCode = 0xFF01;
inline constexpr uint8_t kFlagInterfaceParams = 0x40;

// ProcessData flag bits.
enum DataFlag : uint8_t {
  kDfKeepEmptyList = 0x01,
  kDfForParser = 0x02,
  kDfReportNoData = 0x04,
  kDfReportWrite = 0x08,
  kDfPassThrough = 0x20,
};

// One value slot as plain values, for building and comparing.
struct Slot {
  int32_t Count = 0;
  int32_t Size = 0;
  uint8_t Kind = 0;
  uint32_t Value = 0;
  bool operator==(const Slot&) const = default;
};

// The 102 record bytes with typed accessors. Every access goes through memcpy, so the record may live
// at any address and be handed to the plug-in as is.
class CallRec {
 public:
  static constexpr size_t kSize = 0, kFlags = 4, kInstance = 5, kHostID = 9, kDataSourceID = 13,
                          kClientID = 17, kDataFlags = 21, kParams = 22, kData = 26, kResult = 39,
                          kClientName = 52;
  static constexpr size_t kClientNameLen = 50;

  CallRec() { Bytes[0] = static_cast<uint8_t>(kCallRecSize); }

  uint32_t Size() const { return Get32(kSize); }
  void SetSize(uint32_t v) { Put32(kSize, v); }
  uint8_t Flags() const { return Bytes[kFlags]; }
  void SetFlags(uint8_t v) { Bytes[kFlags] = v; }
  uint32_t Instance() const { return Get32(kInstance); }
  void SetInstance(uint32_t v) { Put32(kInstance, v); }
  uint32_t HostID() const { return Get32(kHostID); }
  void SetHostID(uint32_t v) { Put32(kHostID, v); }
  uint32_t DataSourceID() const { return Get32(kDataSourceID); }
  void SetDataSourceID(uint32_t v) { Put32(kDataSourceID, v); }
  uint32_t ClientID() const { return Get32(kClientID); }
  void SetClientID(uint32_t v) { Put32(kClientID, v); }
  uint8_t DataFlags() const { return Bytes[kDataFlags]; }
  void SetDataFlags(uint8_t v) { Bytes[kDataFlags] = v; }
  uint32_t Params() const { return Get32(kParams); }
  void SetParams(uint32_t v) { Put32(kParams, v); }
  void SetParams(const void* p) { Put32(kParams, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))); }

  Slot Data() const { return GetSlot(kData); }
  void SetData(const Slot& s) { PutSlot(kData, s); }
  Slot Result() const { return GetSlot(kResult); }
  void SetResult(const Slot& s) { PutSlot(kResult, s); }

  // Copies at most 49 bytes so the field always stays zero-terminated.
  void SetClientName(const std::string& ansi) {
    std::memset(Bytes + kClientName, 0, kClientNameLen);
    std::memcpy(Bytes + kClientName, ansi.data(), std::min(ansi.size(), kClientNameLen - 1));
  }

  void* Raw() { return Bytes; }
  const uint8_t* Data8() const { return Bytes; }

  uint8_t Bytes[kCallRecSize] = {};

 private:
  uint32_t Get32(size_t off) const {
    uint32_t v;
    std::memcpy(&v, Bytes + off, 4);
    return v;
  }
  void Put32(size_t off, uint32_t v) { std::memcpy(Bytes + off, &v, 4); }
  Slot GetSlot(size_t off) const {
    Slot s;
    std::memcpy(&s.Count, Bytes + off, 4);
    std::memcpy(&s.Size, Bytes + off + 4, 4);
    s.Kind = Bytes[off + 8];
    std::memcpy(&s.Value, Bytes + off + 9, 4);
    return s;
  }
  void PutSlot(size_t off, const Slot& s) {
    std::memcpy(Bytes + off, &s.Count, 4);
    std::memcpy(Bytes + off + 4, &s.Size, 4);
    Bytes[off + 8] = s.Kind;
    std::memcpy(Bytes + off + 9, &s.Value, 4);
  }
};

inline uint32_t AddrOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class T>
inline T* PtrOf(uint32_t v) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}

}  // namespace host
