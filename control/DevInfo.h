#pragma once
// The settings record, its INI file and its mirror in the shared block, all driven by one table.
#include "core/SharedBlock.h"
#include "telqlib/ToneDetector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telq {

inline constexpr std::int32_t kDefaultPreRollMsec = 300;
// Seconds between two status records at rest when the INI sets none.
inline constexpr std::int32_t kDefaultHeartbeatSec = 60;

struct DevInfo {
    std::string ExtensionNumber;
    std::string DeviceName;
    std::string SerialNumber;
    std::int32_t RecVolMaster = 0;
    std::int32_t RecVolRecv = 0;
    std::int32_t RecVolSend = 0;
    std::int32_t PlayVolDevMaster = 0;
    std::int32_t PlayVolDevRecv = 0;
    std::int32_t PlayVolDevSend = 0;
    std::int32_t PlayVolAppMaster = 0;
    std::int32_t PlayVolAppRecv = 0;
    std::int32_t PlayVolAppSend = 0;
    std::int32_t RecMode = 0;
    std::int32_t RecTimesMin = 0;
    std::int32_t RecTimesMax = 0;
    std::int32_t RecStopInterval = 0;
    std::int32_t RecFormatSel = 0; // kept in memory only
    // How long before the first voiced frame a recording started by voice begins (INI key
    // [DevInfoRecCond] PreRollMsec, read only; no block cell).
    std::int32_t PreRollMsec = kDefaultPreRollMsec;
    // The exchange's tones count as silence ([DevInfoRecCond] ToneDetect, 0 turns it off) and
    // the tone table's rows ([LineTones] Tone1 .. Tone16, "kind|Hz[+Hz]|tolerance|on/off...|min
    // cycles"; none: the Japanese tones). Read only, like PreRollMsec.
    std::int32_t ToneDetect = 1;
    std::vector<std::string> ToneTable;
    std::string RecFileSaveLocation;
    // The retention rule on the save folder ([Retention]): delete recordings older than KeepDays
    // days, keep the folder under KeepGB GB, touch only this recorder's own with OwnOnly. 0 days
    // and 0 GB keep everything.
    std::int32_t KeepDays = 0;
    std::int32_t KeepGB = 0;
    std::int32_t OwnOnly = 1;
    // The archive's format ([Archive] Format: wav, opus or flac): this recorder's own recordings
    // older than CompressAfterDays days are converted to it (0: never); KeepProtectedAsWav 1
    // leaves protected calls as WAV. Read only, like PreRollMsec.
    std::string ArchiveFormat = "wav";
    std::int32_t CompressAfterDays = 0;
    std::int32_t KeepProtectedAsWav = 0;
    // The status record in the save folder is written again every HeartbeatSec seconds at rest
    // ([Status] HeartbeatSec). Read only, like PreRollMsec; taken as it stands (the cycle keeps
    // it within what a reader of the record takes).
    std::int32_t HeartbeatSec = kDefaultHeartbeatSec;

    bool operator==(const DevInfo&) const = default;
};

// One stored setting: a string or an integer member, where it lives in the INI file, its default
// and its cell in the shared block (size 0 / nullopt where it has none).
struct SettingDef {
    const char* section;
    const char* key;
    std::string DevInfo::*text = nullptr;
    std::int32_t DevInfo::*number = nullptr;
    const char* textDefault = nullptr; // nullptr for the save folder, which depends on HOME
    std::int32_t numberDefault = 0;
    std::optional<shm::TextField> textCell;
    std::optional<shm::Int32Field> numberCell;
};

inline constexpr int kMaxToneRows = 16;

// The stored settings in file order (RecFormatSel is not stored; PreRollMsec, ToneDetect and the
// tone table are only read). [RecFileInfo] FileMode, the mode of the files the recorder creates,
// is only read too, at start-up before the log opens (filemode::fromSettings, core/FileMode.h);
// like every key the sheet does not know, a save keeps it.
const std::vector<SettingDef>& settingTable();

// The single row of the format-name table.
inline constexpr const char* kRecFormatNames[] = {"8 kHz, stereo, 16-bit"};

DevInfo defaultDevInfo();

// Reads (bWrite 0) or writes (non-zero) every stored setting. Reading takes the default for an
// absent key and cuts a string too long for its block cell on a character boundary. Returns
// false only when a write could not be saved; callers go on either way.
bool ReadWriteDevInfo(int bWrite, DevInfo& info, const std::string& iniPath);

// The tone detection the settings ask for: off with ToneDetect 0; the table's rows that read, or
// the Japanese tones when none does. Rows that do not read are added to `unreadable`.
telqlib::ToneDetectorSettings toneDetection(const DevInfo& info,
                                            std::vector<std::string>* unreadable = nullptr);

// Copies the settings into the shared block, in the order other programs expect to see them.
void mirrorDevInfo(const DevInfo& info, const SharedBlock& block);

} // namespace telq
