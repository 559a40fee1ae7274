/*
 * Loads, saves and publishes the settings record, with one table tying each stored member to its
 * INI key, its default and, where it has one, its cell in the shared block. Reading, writing, the
 * defaults and the mirror all walk that table, so a row added there reaches all four. A few
 * settings stay outside it because they are only read from the INI; their fallbacks are given
 * where they are read. Tone rows are kept as raw text on reading and parsed only when the
 * detector's settings are built.
 */
#include "control/DevInfo.h"

#include "core/Encoding.h"
#include "core/IniFile.h"
#include "core/Paths.h"

namespace telq {
namespace {

SettingDef str(const char* section, const char* key, std::string DevInfo::*m, const char* def,
               shm::TextField cell) {
    return {section, key, m, nullptr, def, 0, cell, std::nullopt};
}
// Without a cell the number lives in the INI alone and mirrorDevInfo passes over it. A text row
// must name a cell, because ReadWriteDevInfo dereferences it unchecked to limit the length.
SettingDef num(const char* section, const char* key, std::int32_t DevInfo::*m, std::int32_t def,
               std::optional<shm::Int32Field> cell = std::nullopt) {
    return {section, key, nullptr, m, nullptr, def, std::nullopt, cell};
}

// The limit counts Shift-JIS bytes, not UTF-8 ones, and keeps one byte of the cell free. With a
// 16-byte cell, 15 bytes pass unchanged; 16 are cut to 15 at most, or to 14 if the cut would split
// a two-byte character.
std::string fitToCell(const std::string& utf8, const shm::TextField& cell) {
    std::string bytes = enc::toCp932(utf8);
    if (bytes.size() < cell.size)
        return utf8;
    return enc::fromCp932(bytes.substr(0, enc::cp932FitLength(bytes, cell.size - 1)));
}

} // namespace

const std::vector<SettingDef>& settingTable() {
    // Built on the first call and shared from then on. Row order matters: it is the order in which
    // settings are written and mirrored.
    static const std::vector<SettingDef> table = {
        str("DevInfoMain", "ExtensionNumber", &DevInfo::ExtensionNumber, "00000",
            shm::ExtensionNumber),
        str("DevInfoMain", "DeviceName", &DevInfo::DeviceName, "TEL-Q_00000", shm::DeviceName),
        str("DevInfoMain", "SerialNumber", &DevInfo::SerialNumber, "00000", shm::SerialNumber),
        num("DevInfoVolume", "RecVolMaster", &DevInfo::RecVolMaster, 30, shm::RecVolMaster),
        num("DevInfoVolume", "RecVolRecv", &DevInfo::RecVolRecv, 30, shm::RecVolRecv),
        num("DevInfoVolume", "RecVolSend", &DevInfo::RecVolSend, 30, shm::RecVolSend),
        num("DevInfoVolume", "PlayVolDevMaster", &DevInfo::PlayVolDevMaster, 50,
            shm::PlayVolDevMaster),
        num("DevInfoVolume", "PlayVolDevRecv", &DevInfo::PlayVolDevRecv, 50, shm::PlayVolDevRecv),
        num("DevInfoVolume", "PlayVolDevSend", &DevInfo::PlayVolDevSend, 50, shm::PlayVolDevSend),
        num("DevInfoVolume", "PlayVolAppMaster", &DevInfo::PlayVolAppMaster, 100),
        num("DevInfoVolume", "PlayVolAppRecv", &DevInfo::PlayVolAppRecv, 100),
        num("DevInfoVolume", "PlayVolAppSend", &DevInfo::PlayVolAppSend, 100),
        num("DevInfoRecCond", "RecMode", &DevInfo::RecMode, 0, shm::RecMode),
        num("DevInfoRecCond", "RecTimesMin", &DevInfo::RecTimesMin, 10, shm::RecTimesMin),
        num("DevInfoRecCond", "RecTimesMax", &DevInfo::RecTimesMax, 3600, shm::RecTimesMax),
        num("DevInfoRecCond", "RecStopInterval", &DevInfo::RecStopInterval, 10,
            shm::RecStopInterval),
        str("RecFileInfo", "RecFileSaveLocation", &DevInfo::RecFileSaveLocation, nullptr,
            shm::RecFileSaveLocation),
        num("Retention", "KeepDays", &DevInfo::KeepDays, 0),
        num("Retention", "KeepGB", &DevInfo::KeepGB, 0),
        num("Retention", "OwnOnly", &DevInfo::OwnOnly, 1),
    };
    return table;
}

DevInfo defaultDevInfo() {
    DevInfo info;
    for (const SettingDef& s : settingTable()) {
        // Exactly one of the two member pointers is set in a row, so testing text is enough to
        // tell the kinds apart.
        if (s.text)
            info.*s.text = s.textDefault ? s.textDefault : paths::workRoot();
        else
            info.*s.number = s.numberDefault;
    }
    info.RecFormatSel = 0;
    return info;
}

bool ReadWriteDevInfo(int bWrite, DevInfo& info, const std::string& iniPath) {
    IniFile ini;
    // Loaded before a write too, so that the save starts from the keys already in the file and
    // keeps those the table does not know.
    bool exists = ini.load(iniPath);
    if (!bWrite) {
        DevInfo defaults = defaultDevInfo();
        for (const SettingDef& s : settingTable()) {
            // A missing file and a missing key both end as nullopt and take the default. A text
            // key that is present but empty stays empty.
            auto v = exists ? ini.value(s.section, s.key) : std::nullopt;
            if (s.text)
                info.*s.text = v ? fitToCell(*v, *s.textCell) : defaults.*s.text;
            else
                info.*s.number = readProfileInt(v, s.numberDefault);
        }
        // Read only: set by hand where wanted; the settings sheet neither shows nor writes it (an
        // INI save keeps a key it does not know).
        info.PreRollMsec =
            readProfileInt(exists ? ini.value("DevInfoRecCond", "PreRollMsec") : std::nullopt,
                           kDefaultPreRollMsec);
        info.ToneDetect =
            readProfileInt(exists ? ini.value("DevInfoRecCond", "ToneDetect") : std::nullopt, 1);
        info.ArchiveFormat = exists ? ini.value("Archive", "Format").value_or("wav") : "wav";
        info.CompressAfterDays =
            readProfileInt(exists ? ini.value("Archive", "CompressAfterDays") : std::nullopt, 0);
        info.KeepProtectedAsWav =
            readProfileInt(exists ? ini.value("Archive", "KeepProtectedAsWav") : std::nullopt, 0);
        info.HeartbeatSec = readProfileInt(
            exists ? ini.value("Status", "HeartbeatSec") : std::nullopt, kDefaultHeartbeatSec);
        // The caller's record may already hold rows from an earlier read; without the clear they
        // would be doubled.
        info.ToneTable.clear();
        // Gaps do not end the search: with only Tone1 and Tone3 set, the table gets two rows.
        for (int i = 1; exists && i <= kMaxToneRows; ++i)
            if (auto row = ini.value("LineTones", "Tone" + std::to_string(i)); row && !row->empty())
                info.ToneTable.push_back(*row);
        info.RecFormatSel = 0;
        return true;
    }
    for (const SettingDef& s : settingTable()) {
        // The default save folder under a home whose name Shift-JIS cannot hold ("josé") is
        // left to the default: written, it would read back as another folder.
        if (s.text == &DevInfo::RecFileSaveLocation && info.*s.text == paths::workRoot()) {
            // Both tests are needed: the strict conversion may fail outright, or succeed with
            // bytes that decode to a different path.
            auto bytes = enc::toCp932Strict(info.*s.text);
            if (!bytes || enc::fromCp932(*bytes) != info.*s.text)
                continue;
        }
        ini.setValue(s.section, s.key, s.text ? info.*s.text : std::to_string(info.*s.number));
    }
    return ini.save(iniPath);
}

// Rows are parsed even when detection is off, so unreadable ones are still reported. They are
// appended to the caller's list, or dropped when it is null.
telqlib::ToneDetectorSettings toneDetection(const DevInfo& info,
                                            std::vector<std::string>* unreadable) {
    telqlib::ToneDetectorSettings settings;
    settings.enabled = info.ToneDetect != 0;
    std::vector<telqlib::ToneSpec> rows;
    for (const std::string& row : info.ToneTable) {
        if (auto spec = telqlib::parseToneSpec(row))
            rows.push_back(*spec);
        else if (unreadable)
            unreadable->push_back(row);
    }
    // One readable row is enough to replace the built-in tones as a whole; the two sets are never
    // merged.
    if (!rows.empty())
        settings.tones = std::move(rows);
    return settings;
}

void mirrorDevInfo(const DevInfo& info, const SharedBlock& block) {
    for (const SettingDef& s : settingTable()) {
        if (s.text == &DevInfo::RecFileSaveLocation) {
            // The index is ours to choose (always 0); reading it back from the block would let
            // another program's write send us past the one-row table.
            block.set(shm::RecFormatIndex, 0);
            block.setText(shm::RecFormatName, kRecFormatNames[0]);
        }
        // Only the block's copy loses the password; the record and the INI keep the location in
        // full. This test must come before the general text case, which would publish it
        // unchanged.
        if (s.textCell && s.text == &DevInfo::RecFileSaveLocation)
            block.setText(*s.textCell, paths::withoutPassword(info.*s.text)); // hosts read it
        else if (s.textCell)
            block.setText(*s.textCell, info.*s.text);
        else if (s.numberCell)
            block.set(*s.numberCell, info.*s.number);
    }
}

} // namespace telq
