// The call record shared with the host on every entry-point call, its two value slots and the module
// information record. These are the host's 32-bit binary layouts: packed, little-endian, 32-bit pointers.
//
// Call record TPluginCallRec (102 bytes):
//
//   off  width     field         dir     meaning
//     0  u32       Size          in      102 for ExecutePluginCommand and ProcessData
//     4  u8        Flags         in      bit 0x40 set by us while Params designates an interface variable
//     5  u32       Instance      in/out  instance handle, 0 = none
//     9  u32       HostID        in      host-side identifier of the instance
//    13  u32       DataSourceID  in      data source the call concerns
//    17  u32       ClientID      in      client connection within the data source
//    21  u8        DataFlags     in      ProcessData flags / SET-STATE state indexes
//    22  u32       Params        in      native list address, or address of a variable holding an interface
//    26  13        Data          in/out  first value slot
//    39  13        Result        in/out  second value slot
//    52  char[50]  ClientName    in      ANSI text, at most 50 bytes read
//
// Value slot TPluginCallData (13 bytes):
//
//   off  width  field   meaning
//     0  i32    Count   number of parsed packets delivered (in Result)
//     4  i32    Size    capacity of the host buffer / length of data or of an output block
//     8  u8     Kind    what Value holds (kinds below)
//     9  u32    Value   pointer or integer according to Kind
//
// Worked example: a ProcessData call for data source 7, client 2, carrying 5 channel bytes at 0x0804A000,
// flags 0x02, Params = native list at 0x0806C010, instance 0x0807B008:
//
//   66 00 00 00 | 00 | 08 B0 07 08 | 01 00 00 00 | 07 00 00 00 | 02 00 00 00 | 02 | 10 C0 06 08
//   Size=102      Flg  Instance      HostID=1      DataSource=7  ClientID=2    DF   Params
//   Data:   00 00 00 00 | 05 00 00 00 | 00 | 00 A0 04 08        (Count 0, Size 5, Kind 0 = channel bytes)
//   Result: 00 00 00 00 | 00 00 00 00 | 00 | 00 00 00 00
//   ClientName: "10.0.0.5" 00 ... (50 bytes)
//
// Module information TPluginModuleInfo (33-byte header, then the text area in the same caller buffer):
//
//   off  width  field             meaning
//     0  u32    Size              total bytes available (in), preserved
//     4  u32    Capabilities      bits 0..7 capability byte, bits 16..18 option bits 0..2
//     8  u32    InterfaceVersion  4
//    12  f32    ModuleVersion     IEEE single
//    16  u8     InfoFlag          1
//    17  u32    NameLength        bytes of the UTF-8 module name (0 if empty)
//    21  u32    NameText          address of the name inside the caller buffer
//    25  u32    CommandsLength    bytes of the UTF-8 command description text (0 if empty)
//    29  u32    CommandsText      address of that text inside the caller buffer
//    33  ...    text area         name bytes immediately followed by the command text
//
// Fields are never read through pointers into these records: use RecGet/RecSet, which copy bytes, because
// the host may place the record at any address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(sizeof(void*) == 4, "the host's call record carries 32-bit pointers: build for i386");

namespace lumo {

#pragma pack(push, 1)
struct TPluginCallData {
    int32_t Count;
    int32_t Size;
    uint8_t Kind;
    uint32_t Value;
};

struct TPluginCallRec {
    uint32_t Size;
    uint8_t Flags;
    uint32_t Instance;
    uint32_t HostID;
    uint32_t DataSourceID;
    uint32_t ClientID;
    uint8_t DataFlags;
    uint32_t Params;
    TPluginCallData Data;
    TPluginCallData Result;
    char ClientName[50];
};

struct TPluginModuleInfo {
    uint32_t Size;
    uint32_t Capabilities;
    uint32_t InterfaceVersion;
    float ModuleVersion;
    uint8_t InfoFlag;
    uint32_t NameLength;
    uint32_t NameText;
    uint32_t CommandsLength;
    uint32_t CommandsText;
};
#pragma pack(pop)

static_assert(sizeof(TPluginCallData) == 13);
static_assert(offsetof(TPluginCallData, Count) == 0);
static_assert(offsetof(TPluginCallData, Size) == 4);
static_assert(offsetof(TPluginCallData, Kind) == 8);
static_assert(offsetof(TPluginCallData, Value) == 9);

static_assert(sizeof(TPluginCallRec) == 102);
static_assert(offsetof(TPluginCallRec, Size) == 0);
static_assert(offsetof(TPluginCallRec, Flags) == 4);
static_assert(offsetof(TPluginCallRec, Instance) == 5);
static_assert(offsetof(TPluginCallRec, HostID) == 9);
static_assert(offsetof(TPluginCallRec, DataSourceID) == 13);
static_assert(offsetof(TPluginCallRec, ClientID) == 17);
static_assert(offsetof(TPluginCallRec, DataFlags) == 21);
static_assert(offsetof(TPluginCallRec, Params) == 22);
static_assert(offsetof(TPluginCallRec, Data) == 26);
static_assert(offsetof(TPluginCallRec, Result) == 39);
static_assert(offsetof(TPluginCallRec, ClientName) == 52);

static_assert(sizeof(TPluginModuleInfo) == 33);
static_assert(offsetof(TPluginModuleInfo, Capabilities) == 4);
static_assert(offsetof(TPluginModuleInfo, InterfaceVersion) == 8);
static_assert(offsetof(TPluginModuleInfo, ModuleVersion) == 12);
static_assert(offsetof(TPluginModuleInfo, InfoFlag) == 16);
static_assert(offsetof(TPluginModuleInfo, NameLength) == 17);
static_assert(offsetof(TPluginModuleInfo, NameText) == 21);
static_assert(offsetof(TPluginModuleInfo, CommandsLength) == 25);
static_assert(offsetof(TPluginModuleInfo, CommandsText) == 29);

constexpr uint32_t kCallRecSize = 102;
constexpr uint32_t kModuleInfoHeaderSize = 33;
constexpr size_t kClientNameMax = 50;

// Field offsets, for byte access.
namespace rec {
constexpr size_t Size = offsetof(TPluginCallRec, Size);
constexpr size_t Flags = offsetof(TPluginCallRec, Flags);
constexpr size_t Instance = offsetof(TPluginCallRec, Instance);
constexpr size_t HostID = offsetof(TPluginCallRec, HostID);
constexpr size_t DataSourceID = offsetof(TPluginCallRec, DataSourceID);
constexpr size_t ClientID = offsetof(TPluginCallRec, ClientID);
constexpr size_t DataFlags = offsetof(TPluginCallRec, DataFlags);
constexpr size_t Params = offsetof(TPluginCallRec, Params);
constexpr size_t Data = offsetof(TPluginCallRec, Data);
constexpr size_t Result = offsetof(TPluginCallRec, Result);
constexpr size_t ClientName = offsetof(TPluginCallRec, ClientName);
// Within a value slot.
constexpr size_t SlotCount = offsetof(TPluginCallData, Count);
constexpr size_t SlotSize = offsetof(TPluginCallData, Size);
constexpr size_t SlotKind = offsetof(TPluginCallData, Kind);
constexpr size_t SlotValue = offsetof(TPluginCallData, Value);
}  // namespace rec

// Value slot kinds.
enum : uint8_t {
    kindNativeList = 1,     // Value = native list (signature checked)
    kindBytesWritten = 2,   // Result: bytes written into the host buffer of Data
    kindBlock = 4,          // Value = memory block handed to the host, Size bytes
    kindStatus = 5,         // Result: integer status or length
    kindUnload = 6,         // Data: 0xFF01 = library unload notice
    kindEvent = 7,          // Data: 0x101 client connected, 0x102 client disconnected
    kindNativeListNoSig = 8,  // Value = native list, taken without the signature test
    kindInterface = 9,      // Value = address of a variable holding a list interface
};

constexpr uint32_t kUnloadNotice = 0xFF01;
constexpr uint8_t kFlagInterfaceParams = 0x40;

// ProcessData flag bits.
enum : uint8_t {
    dfKeepEmptyList = 0x01,
    dfFromChannel = 0x02,
    dfReportNoData = 0x04,
    dfReportResult = 0x08,
    dfPassThrough = 0x20,
};

// Entry-point results.
enum : int32_t {
    prOk = 0,
    prInvalid = -1,
    prNotHandled = -2,
    prError = -3,
};

template <class T>
inline T RecGet(const void* base, size_t off) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof(T));
    return v;
}

template <class T>
inline void RecSet(void* base, size_t off, T v) {
    std::memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof(T));
}

}  // namespace lumo
