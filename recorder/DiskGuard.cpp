#include "recorder/DiskGuard.h"

#include "core/Format.h"

#include <algorithm>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace telq::diskguard {

std::optional<Space> measure(const std::string& folder) {
    struct statvfs fs {};
    struct stat st {};
    if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0 || ::stat(folder.c_str(), &st) != 0)
        return std::nullopt;
    return Space{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                 static_cast<std::uint64_t>(st.st_dev)};
}

namespace {

struct Judged {
    Level level;
    std::int64_t seconds;
};

// `perSecond`: what each recorded second takes on this file system; `committed`: what is already
// due to be written there.
Judged judgeOne(const Space& s, std::uint64_t perSecond, std::uint64_t committed,
                const Figures& f) {
    const std::uint64_t reserved = kHeadroomBytes + committed;
    const std::uint64_t spare = s.freeBytes > reserved ? s.freeBytes - reserved : 0;
    const auto seconds = static_cast<std::int64_t>(spare / perSecond);
    const std::int64_t rest = std::max<std::int64_t>(f.secondsToMaximum, 0);
    const std::int64_t need = f.recording ? std::min(kAheadSeconds, rest)
                                          : std::min(kAheadSeconds + f.minimumSeconds, rest);
    if (seconds < need)
        return {Level::Full, seconds};
    return {seconds < kWarnMinutes * 60 ? Level::Low : Level::Enough, seconds};
}

} // namespace

Verdict judge(const Figures& f) {
    Verdict v;
    const bool shared = f.work && f.save && f.work->device == f.save->device;
    const std::uint64_t copies = f.recordingBytes + f.waitingBytes;
    std::optional<Judged> best;
    auto take = [&](const Judged& j, Where where) {
        if (best &&
            (j.level < best->level || (j.level == best->level && j.seconds >= best->seconds)))
            return;
        best = j;
        v.where = where;
    };
    if (f.work) // each second is written here, and copied here too when the save folder shares it
        take(judgeOne(*f.work, kBytesPerSecond * (shared ? 2 : 1), shared ? copies : 0, f),
             Where::Work);
    if (f.save && !shared)
        take(judgeOne(*f.save, kBytesPerSecond, copies, f), Where::Save);
    if (!best)
        return v;
    v.level = best->level;
    v.minutesLeft = best->seconds / 60;
    return v;
}

namespace {

std::string folderText(const Verdict& v, const std::string& folder) {
    return formatText<2048>(v.where == Where::Work ? "作業フォルダ（%s）" : "保存先フォルダ（%s）",
                            folder.c_str());
}

} // namespace

std::string warningText(const Verdict& v, const std::string& folder) {
    return folderText(v, folder) +
           formatText("の空き容量が少なくなりました。録音できるのはあと約%lld分です。"
                      "不要なファイルを削除して空き容量を増やしてください。",
                      static_cast<long long>(v.minutesLeft));
}

std::string stoppedText(const Verdict& v, const std::string& folder) {
    return folderText(v, folder) +
           "の空き容量が不足したため、録音を停止して保存しました。"
           "不要なファイルを削除して空き容量を増やしてください。空き容量が戻ると再び録音します。";
}

std::string refusedText(const Verdict& v, const std::string& folder) {
    return folderText(v, folder) + "の空き容量が不足しているため、録音を開始できません。"
                                   "不要なファイルを削除して空き容量を増やしてください。";
}

std::string recoveredText(const Verdict& v) {
    return formatText("空き容量が戻りました。録音できます（あと約%lld分）。",
                      static_cast<long long>(v.minutesLeft));
}

} // namespace telq::diskguard
