#include "recorder/RetentionRunner.h"

#include <chrono>

namespace telq {

std::optional<RetentionNotice> retentionNotice(const archive::RetentionOutcome& o,
                                               const archive::RetentionRule& rule,
                                               RetentionTold& told) {
    RetentionNotice n;
    const std::string where = "保存先 " + o.folder;
    if (!o.error.empty()) {
        n.status = where + " の古い録音を削除できませんでした。" + o.error;
        n.title = "古い録音を削除できませんでした";
        n.message = o.error + "\n保存先に接続できるか確認してください。";
        n.warning = true;
        n.log.emplace_back("保存期間の規則を実行できません：" + o.error, -1);
        return n;
    }
    const RetentionTold before = told;
    told.future = !o.plan.futureName.empty();
    told.clock = !o.plan.clockName.empty();
    told.unknownOwner = !o.plan.unknownOwner.empty();
    if (!o.plan.futureName.empty()) {
        if (before.future)
            return std::nullopt;
        n.status = where + " に未来の日付の録音があるため、古い録音を削除しませんでした。" +
                   "PCの時計を確認してください。";
        n.title = "古い録音の削除を止めました";
        n.message = where + " に未来の日付の録音 " + o.plan.futureName +
                    " があります。このPCと同じ保存先を使うPC（とファイルサーバー）の時計を確認し、"
                    "日付の誤った録音を保存先から移してください。それまで古い録音は削除しません。";
        n.warning = true;
        n.log.emplace_back(archive::futureStopLogText(o), -1);
        return n;
    }
    if (!o.plan.clockName.empty()) {
        if (before.clock)
            return std::nullopt;
        const std::string whose = rule.ownOnly ? "このPCの" : "";
        n.status = where + " の" + whose + "録音がすべて保存期間を過ぎているため、" +
                   "古い録音を削除しませんでした。PCの時計を確認してください。";
        n.title = "古い録音の削除を止めました";
        n.message =
            where + " の" + whose + "最新の録音 " + o.plan.clockName + " も保存期間（" +
            std::to_string(rule.keepDays) +
            " 日）を過ぎています。PCの時計が進んでいると、すべての録音が削除されてしまう"
            "ため、削除しませんでした。時計が正しければ、新しい録音が保存されたあとの"
            "削除で古い録音が削除されます（telq-host prune --force ですぐに削除できます）。";
        n.warning = true;
        n.log.emplace_back(archive::clockStopLogText(o, rule), -1);
        return n;
    }
    if (!o.deleted.empty() || !o.failed.empty()) {
        n.status = where + " の古い録音を " + std::to_string(o.deleted.size()) +
                   " 件削除しました（保存期間の設定）。";
        n.title = "古い録音を削除しました";
        n.message = where + " の録音 " + std::to_string(o.deleted.size()) +
                    " 件を保存期間の設定により削除しました。削除した録音は操作ログに記録されて"
                    "います。設定は「設定」の録音ファイル保存情報設定で変更できます。";
        if (!o.failed.empty()) {
            const std::string failed = std::to_string(o.failed.size()) +
                                       " 件は削除できませんでした。操作ログを確認してください。";
            n.status += failed;
            n.message += "\n" + failed;
            n.warning = true;
        }
    }
    if (o.plan.overLimit) {
        const std::string over = where + (rule.ownOnly ? " のこのPCの録音" : "") + " は上限の " +
                                 std::to_string(rule.keepGB) +
                                 " GB を超えていますが、削除できる録音がありません。";
        n.status = n.status.empty() ? over : n.status + over;
        if (n.title.empty())
            n.title = "保存先の容量が上限を超えています";
        n.message += (n.message.empty() ? "" : "\n") + over +
                     (rule.ownOnly ? "保護された録音を整理するか、上限を見直してください。"
                                   : "保護された録音や他のPCの録音を整理するか、上限を見直して"
                                     "ください。");
        n.warning = true;
        n.log.emplace_back(over, 0);
    }
    if (!o.plan.unknownOwner.empty() && !before.unknownOwner) {
        // Said in the status and the log only: nothing is wrong with what was kept.
        const std::string kept = "録音 " + std::to_string(o.plan.unknownOwner.size()) +
                                 " 件は、このPCの録音か見分けられないため削除しませんでした。";
        n.status += n.status.empty() ? where + " の" + kept : kept;
        n.log.emplace_back(archive::unknownOwnerLogText(o), 0);
    }
    if (n.status.empty())
        return std::nullopt;
    return n;
}

RetentionRunner::~RetentionRunner() {
    if (!shared_)
        return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        shared_->log = {};
        shared_->done = {};
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!shared_->finished && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (shared_->finished)
        thread_.join();
    else
        thread_.detach(); // it holds only what it shares with nobody else now
}

bool RetentionRunner::running() const {
    return shared_ && !shared_->finished;
}

bool RetentionRunner::start(archive::RetentionJob job, archive::RetentionLog log, Done done,
                            std::optional<archive::CompressJob> compress) {
    if (running())
        return false;
    if (thread_.joinable())
        thread_.join();
    auto shared = std::make_shared<Shared>();
    shared->log = std::move(log);
    shared->done = std::move(done);
    job.goOn = [shared] {
        std::lock_guard lock(shared->mutex);
        return !shared->stopped;
    };
    if (compress)
        compress->goOn = job.goOn;
    // What the run deletes and converts goes into this PC's ledger, beside the recorder's INI.
    if (!job.ledger && !job.iniPath.empty() && !job.dryRun)
        job.ledger =
            std::make_shared<archive::CallLedger>(archive::ledgerPlacesForIni(job.iniPath, job.pc));
    if (compress && !compress->ledger && !compress->dryRun)
        compress->ledger = job.ledger;
    shared_ = shared;
    thread_ = std::thread([shared, job = std::move(job), compress = std::move(compress)] {
        const archive::RetentionLog log = [&shared](const std::string& text, int number) {
            std::lock_guard lock(shared->mutex);
            if (!shared->stopped && shared->log)
                shared->log(text, number);
        };
        // Converted first: what the rule then counts is what the folder holds after it.
        if (compress && compress->rule.active())
            for (const auto& [text, number] : archive::compressLogLines(
                     archive::runCompress(*compress, archive::archiveEncoder(), log)))
                log(text, number);
        const archive::RetentionOutcome outcome = archive::runRetention(job, log);
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->stopped && shared->done)
                shared->done(outcome);
        }
        shared->finished = true;
    });
    return true;
}

} // namespace telq
