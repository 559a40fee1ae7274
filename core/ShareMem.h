/*
 * One table drives the whole layout: TELQ_SHM_FIELDS is expanded once into a typed constant per
 * row and once into the kFields array. The array exists so that layoutIsSound can walk the rows
 * during compilation and stop the build on a bad one. The two device tables appear there only as
 * opaque byte ranges, and constexpr functions further down compute the offsets inside them. The
 * static_asserts at the end tie those computed offsets back to the table. SharedBlock takes the
 * typed constants and turns them into memory accesses.
 */
#pragma once
// Layout of the shared state block "CasaLumina": the one table of names, offsets and widths.
// Other programs read this block by offset, so nothing here may move.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telq::shm {

inline constexpr const char* kName = "/CasaLumina";
// The last row, PlayStartClear, ends at 67804, so four bytes after it belong to the block without
// having a name.
inline constexpr std::size_t kBlockSize = 67808;

// The enumerator names double as macro tokens: the first column of the table is pasted after
// Kind::, so renaming one means changing its rows too.
enum class Kind { Int32, UInt32, UInt16, Text, Bytes };

// Each integer width has its own struct although all hold just an offset. SharedBlock overloads
// get and set on the struct type, so the constant itself selects how many bytes are touched.
struct Int32Field {
    std::size_t offset;
};
struct UInt32Field {
    std::size_t offset;
};
struct UInt16Field {
    std::size_t offset;
};
// SharedBlock writes at most size - 1 bytes of text here; the 6-byte ExtensionNumber, for example,
// takes five bytes and a terminator.
struct TextField {
    std::size_t offset;
    std::size_t size; // the cell, terminator included
};
// Kept apart from TextField, though the members match, so that a binary range cannot be passed to
// the text functions.
struct BytesField {
    std::size_t offset;
    std::size_t size;
};

// One row in a uniform shape, since the typed constants have different types and cannot share an
// array.
struct FieldInfo {
    std::string_view name;
    std::size_t offset;
    std::size_t width;
    Kind kind;
};

// kind, name, offset, width
#define TELQ_SHM_FIELDS(X)                                                                         \
    X(Int32, hNotifyWnd, 20, 4)                                                                    \
    X(Text, MesText, 48, 512)                                                                      \
    X(Bytes, MicDevice, 564, 20 * 1740)                                                            \
    X(Int32, MicDevNum, 35364, 4)                                                                  \
    X(Int32, MicDeviceCount, 35368, 4)                                                             \
    X(Bytes, PlayDevice, 35372, 20 * 140)                                                          \
    X(Int32, PlayDevNum, 38176, 4)                                                                 \
    X(Int32, PlayDeviceCount, 38180, 4)                                                            \
    X(Int32, MicDeviceFound, 38188, 4)                                                             \
    X(Text, StatusMessage, 38460, 256)                                                             \
    X(Int32, StatusSubCode, 38716, 4)                                                              \
    X(Int32, hWinReturn, 38760, 4)                                                                 \
    X(UInt16, RecWaveFormat_wFormatTag, 38788, 2)                                                  \
    X(UInt16, RecWaveFormat_nChannels, 38790, 2)                                                   \
    X(UInt32, RecWaveFormat_nSamplesPerSec, 38792, 4)                                              \
    X(UInt32, RecWaveFormat_nAvgBytesPerSec, 38796, 4)                                             \
    X(UInt16, RecWaveFormat_nBlockAlign, 38800, 2)                                                 \
    X(UInt16, RecWaveFormat_wBitsPerSample, 38802, 2)                                              \
    X(UInt16, RecWaveFormat_cbSize, 38804, 2)                                                      \
    X(Int32, RecDeviceId, 38812, 4)                                                                \
    X(Int32, DeviceOpenFlag, 38816, 4)                                                             \
    X(Text, ExtensionNumber, 38824, 6)                                                             \
    X(Text, SerialNumberA, 38830, 30)                                                              \
    X(Text, SerialNumberB, 38860, 30)                                                              \
    X(Text, DeviceName, 39028, 64)                                                                 \
    X(Text, SerialNumber, 39092, 64)                                                               \
    X(Int32, RecState, 39160, 4)                                                                   \
    X(UInt32, RecStartTick, 39164, 4)                                                              \
    X(Bytes, RecStartTime, 39168, 16)                                                              \
    X(Text, RecFileName, 39184, 128)                                                               \
    X(Int32, RecVolMaster, 39312, 4)                                                               \
    X(Int32, RecVolRecv, 39316, 4)                                                                 \
    X(Int32, RecVolSend, 39320, 4)                                                                 \
    X(Int32, PlayVolDevMaster, 39324, 4)                                                           \
    X(Int32, PlayVolDevRecv, 39328, 4)                                                             \
    X(Int32, PlayVolDevSend, 39332, 4)                                                             \
    X(Int32, VoiceDetState, 41152, 4)                                                              \
    X(Int32, StatusCode, 41460, 4)                                                                 \
    X(Int32, FileSendFlag, 59112, 4)                                                               \
    X(Text, RecFileSaveLocation, 59116, 261)                                                       \
    X(Text, WorkFolder, 59377, 260)                                                                \
    X(Text, RecFormatName, 66872, 128)                                                             \
    X(Int32, RecFormatIndex, 67128, 4)                                                             \
    X(Int32, RecMode, 67268, 4)                                                                    \
    X(Int32, RecStopInterval, 67276, 4)                                                            \
    X(Int32, RecTimesMin, 67284, 4)                                                                \
    X(Int32, RecTimesMax, 67292, 4)                                                                \
    X(Text, SavedFilePath, 67296, 261)                                                             \
    X(Text, targetFileName, 67557, 128)                                                            \
    X(Int32, PlayStartClear, 67800, 4)

namespace detail {
// The primary template has no body, so a Kind without a specialization fails to compile when a row
// uses it. Every make takes offset and width, which lets one macro serve all kinds; the integer
// versions drop the width because their type already fixes it.
template <Kind K> struct FieldType;
template <> struct FieldType<Kind::Int32> {
    static constexpr Int32Field make(std::size_t o, std::size_t) { return {o}; }
};
template <> struct FieldType<Kind::UInt32> {
    static constexpr UInt32Field make(std::size_t o, std::size_t) { return {o}; }
};
template <> struct FieldType<Kind::UInt16> {
    static constexpr UInt16Field make(std::size_t o, std::size_t) { return {o}; }
};
template <> struct FieldType<Kind::Text> {
    static constexpr TextField make(std::size_t o, std::size_t w) { return {o, w}; }
};
template <> struct FieldType<Kind::Bytes> {
    static constexpr BytesField make(std::size_t o, std::size_t w) { return {o, w}; }
};
} // namespace detail

// The row X(Int32, RecState, 39160, 4) becomes a constant RecState of type Int32Field holding
// 39160.
#define TELQ_SHM_DEFINE(kind, name, offset, width)                                                 \
    inline constexpr auto name = detail::FieldType<Kind::kind>::make(offset, width);
TELQ_SHM_FIELDS(TELQ_SHM_DEFINE)
#undef TELQ_SHM_DEFINE

#define TELQ_SHM_INFO(kind, name, offset, width) FieldInfo{#name, offset, width, Kind::kind},
inline constexpr std::array kFields = {TELQ_SHM_FIELDS(TELQ_SHM_INFO)};
#undef TELQ_SHM_INFO

// Fields in offset order, inside the block, never overlapping, ints naturally aligned.
consteval bool layoutIsSound() {
    // End of the previous field. Gaps are accepted, since unnamed bytes lie between many rows.
    std::size_t end = 0;
    for (const FieldInfo& f : kFields) {
        // Touching fields pass: MicDevice ends at 564 + 34800 = 35364, exactly where MicDevNum
        // starts.
        if (f.offset < end || f.offset + f.width > kBlockSize)
            return false;
        // SharedBlock accesses integers through std::atomic_ref, which needs aligned addresses.
        // Text and byte ranges are exempt; WorkFolder starts at the odd offset 59377.
        if (f.kind != Kind::Text && f.kind != Kind::Bytes && f.offset % f.width != 0)
            return false;
        end = f.offset + f.width;
    }
    return true;
}
static_assert(layoutIsSound());
// Catches a row lost by accident, which the layout check would accept as just another gap.
static_assert(kFields.size() == 50);

// The device records inside MicDevice[] and PlayDevice[].
inline constexpr int kMaxDevices = 20;
// 140 bytes of common fields plus 20 format cells of 80 bytes: 140 + 1600 = 1740. A playback
// record is the common part alone.
inline constexpr std::size_t kMicRecordSize = 1740;
inline constexpr std::size_t kPlayRecordSize = 140;
inline constexpr int kFormatSlots = 20;
inline constexpr std::size_t kFormatCell = 80;

// The offsets count from the start of the block, not of the record, so each member can go straight
// to SharedBlock. base and size describe the whole record, for instance for clearing it.
struct DeviceRecord {
    TextField szFullName;
    TextField szName;
    UInt16Field wChannels;
    UInt32Field dwFormats;
    Int32Field nDeviceID;
    std::size_t base;
    std::size_t size;
};

// Bytes 130 and 131 of a record stay unnamed, which puts dwFormats on a multiple of four. Both
// table starts and both record sizes are multiples of four too, so the integers are aligned in
// every record; layoutIsSound does not look inside these ranges.
constexpr DeviceRecord deviceRecord(std::size_t base, std::size_t size) {
    return {{base + 0, 64}, {base + 64, 64}, {base + 128}, {base + 132}, {base + 136}, base, size};
}
// The index must be 0 to kMaxDevices - 1 and is not checked here; 20 would give 35364, the offset
// of MicDevNum.
constexpr DeviceRecord micDevice(int i) {
    return deviceRecord(MicDevice.offset + static_cast<std::size_t>(i) * kMicRecordSize,
                        kMicRecordSize);
}
// Slots run from 0 to kFormatSlots - 1, also unchecked. Slot 1 of device 0 is at 564 + 140 + 80 =
// 784; slot 20 would be the start of the next record.
constexpr TextField micFormat(int device, int slot) {
    return {micDevice(device).base + 140 + static_cast<std::size_t>(slot) * kFormatCell,
            kFormatCell};
}
// Same common fields with a shorter stride: record 1 starts at 35372 + 140 = 35512.
constexpr DeviceRecord playDevice(int i) {
    return deviceRecord(PlayDevice.offset + static_cast<std::size_t>(i) * kPlayRecordSize,
                        kPlayRecordSize);
}

// Literal offsets pin the record arithmetic, so a changed member offset or stride stops the build.
static_assert(micDevice(0).szName.offset == 628);
static_assert(micDevice(0).nDeviceID.offset == 700);
// The last format cell of the last microphone ends where the next table row begins, which proves
// record size, slot count and cell size agree.
static_assert(micFormat(19, 19).offset + kFormatCell == MicDevNum.offset);
static_assert(playDevice(0).nDeviceID.offset == 35508);
// Unlike the microphone table, four unnamed bytes follow this one: 35372 + 2800 + 4 = 38176.
static_assert(playDevice(19).base + kPlayRecordSize + 4 == PlayDevNum.offset);
// These cells touch, so a single byte written past the first would land in the second.
static_assert(RecFileSaveLocation.offset + RecFileSaveLocation.size == WorkFolder.offset);
static_assert(SavedFilePath.offset + SavedFilePath.size == targetFileName.offset);

} // namespace telq::shm
