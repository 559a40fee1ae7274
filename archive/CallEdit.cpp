#include "archive/CallEdit.h"

#include "archive/CallRecord.h"
#include "core/Encoding.h"
#include "core/Format.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

namespace telq::archive {

namespace {

constexpr std::size_t kPathLimit = 260; // the recorder's path buffers, in Shift-JIS bytes
constexpr std::size_t kRecordBytes = 1 << 20;
constexpr std::string_view kStereo = "__STEREO_";

struct LoadedRecord {
    std::optional<CallRecord> record;
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string error; // why it could not be read
    std::string json;  // as read
};

LoadedRecord loadRecord(Folder& folder, const std::string& wavName) {
    LoadedRecord loaded;
    loaded.outcome =
        folder.readOrMissing(recordNameFor(wavName), kRecordBytes, loaded.json, loaded.error);
    if (loaded.outcome == ReadOutcome::Read)
        loaded.record = parseCallRecord(loaded.json, wavName).record;
    return loaded;
}

// The `renamed` line of a change that is done, written while the calls' lock still holds it in
// place. `recordBytes` is the record as it now is (none: the call has no record). A line that
// cannot be written leaves the change as it is: the person's memo or 保護 is what the office
// wants kept, and the ledger's check then reports the call, which is the truth.
void noteRenamed(CallLedger* ledger, EditResult& result, const std::string& from,
                 const std::string& to, const std::optional<std::string>& recordBytes,
                 std::string_view by) {
    if (!ledger)
        return;
    const nlohmann::json fields = {
        {"from", from},
        {"to", to},
        {"record", recordBytes ? recordNameFor(to) : std::string()},
        {"record_sha256", recordBytes ? textDigest(*recordBytes) : std::string()},
        {"by", by},
    };
    if (std::string why = ledger->write(ledger_event::kRenamed, fields); !why.empty())
        result.ledgerError = why;
    else
        result.written = true;
}

// After the lock is let go (a share may be slow): the folder's copy of the ledger.
EditResult published(EditResult result, Folder& folder, CallLedger* ledger) {
    if (ledger && result.written)
        if (std::string why = ledger->publish(folder); !why.empty())
            result.ledgerError = why;
    return result;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The lock of the folder's calls, which a conversion holds while it gives a call its new file:
// an edit waits for it rather than being undone by it.
constexpr std::chrono::seconds kLockWait{15};

// The lock, or why not (`why` set): what the user is told.
std::unique_ptr<FolderLock> lockCalls(Folder& folder, std::string& why) {
    LockResult taken = folder.lock(FolderLockKind::Calls, kLockWait);
    if (!taken.lock)
        why = taken.busy ? "保存先の通話を別の処理（録音の圧縮など）が変更しているところです。\r\n"
                           "しばらくしてから、もう一度操作してください。"
                         : "保存先をロックできません：" + taken.error;
    return std::move(taken.lock);
}

} // namespace

bool deliveryHolds(const delivery::Outbox& outbox, const std::string& wavName) {
    // From the moment a recording has its final name on the share until its record is there
    // too, the outbox holds the recording with its record, or the record staged for the share's
    // name. The share's name is the outbox's, or "<stem>(n).wav" when the share had that name.
    const std::string stem = wavName.size() > 4 ? wavName.substr(0, wavName.size() - 4) : wavName;
    std::vector<std::string> stems{stem};
    if (const std::size_t open = stem.rfind('(');
        open != std::string::npos && stem.size() > open + 2 && stem.back() == ')' &&
        stem.find_first_not_of("0123456789", open + 1) == stem.size() - 1)
        stems.push_back(stem.substr(0, open));
    for (const std::string& s : stems)
        if (exists(outbox.pathOf(s + ".wav")) || exists(outbox.pathOf(s + ".json")))
            return true;
    if (exists(outbox.stagedPathOf(stem + ".json")))
        return true;
    // A memo from the main window that the delivery has still to carry out, or whose record
    // has still to follow.
    for (const delivery::Outbox::QueuedRename& r : outbox.queuedRenames())
        if (r.from == wavName || r.to == wavName || r.onShare == wavName)
            return true;
    return false;
}

bool memoFitsAFileName(const std::string& memo, bool onShare) {
    // The record's rule for names: a name this memo makes is one its record can give.
    if (!memo.empty() && !fitsAFileName(memo, onShare))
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
    // A converted call keeps its own extension.
    std::string ext = ".wav";
    for (const char* other : {".opus", ".flac"})
        if (const std::size_t n = std::strlen(other);
            wavName.size() >= n && wavName.compare(wavName.size() - n, n, other) == 0)
            ext = other;
    if (auto at = wavName.find(kStereo); at != std::string::npos) {
        const std::size_t memoStart = at + kStereo.size();
        if (wavName.size() >= memoStart + ext.size() &&
            wavName.compare(wavName.size() - ext.size(), ext.size(), ext) == 0)
            return wavName.substr(0, memoStart) + memo + ext;
    }
    if (auto at = wavName.find(ext); at != std::string::npos)
        return wavName.substr(0, at) + memo + ext;
    return {};
}

namespace {

EditResult memoUnderLock(Folder& folder, const std::string& wavName, const std::string& memo,
                         const delivery::Outbox* outbox, CallLedger* ledger) {
    EditResult result{{}, wavName, {}, false};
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
    const std::string inTransit = "この通話の記録は、まだ共有フォルダーへ送っているところです。\r\n"
                                  "しばらくしてから、もう一度登録してください。";
    std::string notLocked;
    const std::unique_ptr<FolderLock> lock = lockCalls(folder, notLocked);
    if (!lock)
        return refuse(notLocked);
    // Looked at before the record is read: once the outbox lets a record go, the share has it.
    if (outbox && deliveryHolds(*outbox, wavName))
        return refuse(inTransit);

    // A record that cannot be read now is still there: renamed without it, the call would lose
    // it (and its protection) for good.
    const LoadedRecord loaded = loadRecord(folder, wavName);
    if (loaded.outcome == ReadOutcome::Failed)
        return refuse("記録（" + recordNameFor(wavName) + "）を読めません：" + loaded.error);
    std::string error;
    // The call's other files of its stem (a WAV that a killed conversion left beside the Opus its
    // record names, or the other way round) take the memo too: left under the old name without
    // the record, one would be listed as a call of its own.
    std::vector<std::pair<std::string, std::string>> carried;
    auto carryBack = [&] {
        for (const auto& [from, to] : carried) {
            std::string ignored;
            folder.rename(to, from, ignored);
        }
        carried.clear();
    };
    const std::string stem = wavName.substr(0, wavName.rfind('.'));
    for (const char* ext : {".wav", ".opus", ".flac"}) {
        const std::string other = stem + ext;
        std::string none;
        std::uint64_t size = 0;
        if (other == wavName || !folder.readAt(other, 0, 0, none, size, error))
            continue;
        const std::string to = nameWithMemo(other, memo);
        if (to.empty() || !folder.rename(other, to, error)) {
            carryBack();
            return refuse(to.empty() ? std::strerror(EINVAL) : error);
        }
        carried.emplace_back(other, to);
    }
    error.clear();
    if (!folder.rename(wavName, newName, error)) {
        carryBack();
        return refuse(error);
    }
    // Puts the WAV back under its old name; false (with why) when even that fails.
    auto putBack = [&](std::string& why) {
        std::string backError;
        if (folder.rename(newName, wavName, backError)) {
            carryBack();
            return true;
        }
        why += formatText("\r\n%s を元の名前に戻せませんでした：%s", newName.c_str(),
                          backError.c_str());
        return false;
    };
    if (outbox && deliveryHolds(*outbox, wavName)) {
        // Its record was staged meanwhile: it would arrive under the old name.
        std::string why = inTransit;
        if (!putBack(why))
            result.newName = newName;
        return refuse(why);
    }
    result.newName = newName;
    if (loaded.outcome == ReadOutcome::Missing) {
        noteRenamed(ledger, result, wavName, newName, std::nullopt, "memo");
        return result;
    }

    // The record names its WAV: one that is kept follows it with the new name and memo; one that
    // was refused moves along as it is. Each step that fails puts back what went before, so that
    // the WAV and its record keep one name.
    const std::string oldRecord = recordNameFor(wavName);
    const std::string newRecord = recordNameFor(newName);
    auto failed = [&](std::string why, bool newRecordWritten) {
        why = formatText("%s の記録を移せませんでした。\r\n%s", oldRecord.c_str(), why.c_str());
        if (putBack(why)) {
            result.newName = wavName;
            std::string ignored;
            if (newRecordWritten && !folder.remove(newRecord, ignored))
                why += formatText("\r\n%s が残りました：%s", newRecord.c_str(), ignored.c_str());
        }
        result.error = why;
        return result;
    };
    if (!loaded.record) {
        if (!folder.rename(oldRecord, newRecord, error))
            return failed(error, false);
        noteRenamed(ledger, result, wavName, newName, loaded.json, "memo");
        return result;
    }
    CallRecord record = *loaded.record;
    record.file = newName;
    record.memo = memo;
    const std::string json = toJson(record);
    if (!folder.replace(newRecord, json, error))
        return failed(error, false);
    if (!folder.remove(oldRecord, error))
        return failed(error, true);
    noteRenamed(ledger, result, wavName, newName, json, "memo");
    return result;
}

EditResult protectUnderLock(Folder& folder, const std::string& wavName, bool on,
                            CallLedger* ledger) {
    EditResult result{{}, wavName, {}, false};
    const std::unique_ptr<FolderLock> lock = lockCalls(folder, result.error);
    if (!lock) {
        result.error = "保護を設定できませんでした。\r\n" + result.error;
        return result;
    }
    const LoadedRecord loaded = loadRecord(folder, wavName);
    if (!loaded.record) {
        result.error = loaded.outcome == ReadOutcome::Missing
                           ? "この通話には記録がないため、保護できません。"
                       : loaded.outcome == ReadOutcome::Failed
                           ? "この通話の記録を読めないため、保護できません。\r\n" + loaded.error
                           : "この通話の記録は読めないため、保護できません。";
        return result;
    }
    CallRecord record = *loaded.record;
    if (record.isProtected == on)
        return result;
    record.isProtected = on;
    std::string error;
    const std::string json = toJson(record);
    if (!folder.replace(recordNameFor(wavName), json, error))
        result.error = formatText("%s を書き換えられませんでした。\r\n%s",
                                  recordNameFor(wavName).c_str(), error.c_str());
    else
        noteRenamed(ledger, result, wavName, wavName, json, "protect");
    return result;
}

} // namespace

EditResult setCallMemo(Folder& folder, const std::string& wavName, const std::string& memo,
                       const delivery::Outbox* outbox, CallLedger* ledger) {
    return published(memoUnderLock(folder, wavName, memo, outbox, ledger), folder, ledger);
}

EditResult setCallProtected(Folder& folder, const std::string& wavName, bool on,
                            CallLedger* ledger) {
    return published(protectUnderLock(folder, wavName, on, ledger), folder, ledger);
}

} // namespace telq::archive
