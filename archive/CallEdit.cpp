#include "archive/CallEdit.h"

#include "archive/CallRecord.h"
#include "core/Encoding.h"
#include "core/Format.h"

#include <cerrno>
#include <cstring>

namespace telq::archive {

namespace {

constexpr std::size_t kPathLimit = 260; // the recorder's path buffers, in Shift-JIS bytes
constexpr std::size_t kRecordBytes = 1 << 20;
constexpr std::string_view kStereo = "__STEREO_";

struct LoadedRecord {
    std::optional<CallRecord> record;
    bool exists = false;
};

LoadedRecord loadRecord(Folder& folder, const std::string& wavName) {
    LoadedRecord loaded;
    std::string json;
    if (!folder.read(recordNameFor(wavName), kRecordBytes, json))
        return loaded;
    loaded.exists = true;
    loaded.record = parseCallRecord(json, wavName).record;
    return loaded;
}

} // namespace

bool memoFitsAFileName(const std::string& memo, bool onShare) {
    if (memo == "." || memo == "..")
        return false;
    for (unsigned char ch : memo)
        if (ch == '/' || ch < 0x20 || ch == 0x7F ||
            (onShare && std::strchr("\\:*?\"<>|", ch) != nullptr))
            return false;
    auto bytes = enc::toCp932Strict(memo);
    return bytes && bytes->size() <= 64;
}

std::string memoRefusal(bool onShare) {
    return std::string("付加情報に「/」") +
           (onShare ? "「\\」「:」「*」「?」「\"」「<」「>」「|」" : "") +
           "や制御文字、「.」「..」だけの名前は使えません。"
           "\r\n32 文字（64 バイト）以内で入力してください。";
}

std::string nameWithMemo(const std::string& wavName, const std::string& memo) {
    if (auto at = wavName.find(kStereo); at != std::string::npos) {
        const std::size_t memoStart = at + kStereo.size();
        if (wavName.size() >= memoStart + 4 && wavName.compare(wavName.size() - 4, 4, ".wav") == 0)
            return wavName.substr(0, memoStart) + memo + ".wav";
    }
    if (auto wav = wavName.find(".wav"); wav != std::string::npos)
        return wavName.substr(0, wav) + memo + ".wav";
    return {};
}

EditResult setCallMemo(Folder& folder, const std::string& wavName, const std::string& memo) {
    EditResult result{{}, wavName};
    const bool onShare = folder.localPath(wavName).empty();
    if (!memoFitsAFileName(memo, onShare)) {
        result.error = memoRefusal(onShare);
        return result;
    }
    const std::string newName = nameWithMemo(wavName, memo);
    auto refuse = [&](const std::string& why) {
        result.error =
            formatText("%s の名前を変更できませんでした。\r\n%s", wavName.c_str(), why.c_str());
        return result;
    };
    if (newName.empty())
        return refuse(std::strerror(EINVAL));
    if (enc::toCp932(folder.key() + "/" + newName).size() >= kPathLimit)
        return refuse(std::strerror(ENAMETOOLONG));
    if (newName == wavName)
        return result;

    const LoadedRecord loaded = loadRecord(folder, wavName);
    std::string error;
    if (!folder.rename(wavName, newName, error))
        return refuse(error);
    result.newName = newName;
    if (!loaded.exists)
        return result;
    // The record names its WAV: one that is kept follows it with the new name and memo; one that
    // was refused moves along as it is.
    const std::string oldRecord = recordNameFor(wavName);
    const std::string newRecord = recordNameFor(newName);
    bool moved = false;
    if (loaded.record) {
        CallRecord record = *loaded.record;
        record.file = newName;
        record.memo = memo;
        moved = folder.replace(newRecord, toJson(record), error) && folder.remove(oldRecord, error);
    } else {
        moved = folder.rename(oldRecord, newRecord, error);
    }
    if (!moved)
        result.error =
            formatText("%s の記録を移せませんでした。\r\n%s", oldRecord.c_str(), error.c_str());
    return result;
}

EditResult setCallProtected(Folder& folder, const std::string& wavName, bool on) {
    EditResult result{{}, wavName};
    const LoadedRecord loaded = loadRecord(folder, wavName);
    if (!loaded.record) {
        result.error = loaded.exists ? "この通話の記録は読めないため、保護できません。"
                                     : "この通話には記録がないため、保護できません。";
        return result;
    }
    CallRecord record = *loaded.record;
    if (record.isProtected == on)
        return result;
    record.isProtected = on;
    std::string error;
    if (!folder.replace(recordNameFor(wavName), toJson(record), error))
        result.error = formatText("%s を書き換えられませんでした。\r\n%s",
                                  recordNameFor(wavName).c_str(), error.c_str());
    return result;
}

} // namespace telq::archive
