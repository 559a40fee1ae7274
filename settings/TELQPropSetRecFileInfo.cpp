#include "settings/TELQPropSetRecFileInfo.h"

#include "control/TELQcontrol.h"
#include "core/Encoding.h"
#include "core/FileOps.h"
#include "core/RecFileName.h"
#include "core/ShareMem.h"
#include "delivery/Credentials.h"
#include "delivery/Outbox.h"
#include "delivery/SmbClient.h"

#include <QEventLoop>
#include <QGridLayout>
#include <QSignalBlocker>
#include <QTimer>
#include <atomic>
#include <thread>

using namespace telq;

namespace {
// The block's cell for the folder holds 260 bytes and its terminator.
constexpr std::size_t kMaxFolderBytes = shm::RecFileSaveLocation.size - 1;
// A share that does not answer within this is reported as unreachable.
constexpr std::chrono::milliseconds kCheckTimeout{5000};

// Runs `work` on a thread of its own while this thread keeps serving its events (the main
// window's recording cycle among them).
template <typename Work> void runAside(Work work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(20);
    if (!done)
        loop.exec();
    worker.join();
}
} // namespace

CTELQPropSetRecFileInfo::CTELQPropSetRecFileInfo(FolderChooser* chooser, QWidget* parent)
    : QWidget(parent), m_pChooser(chooser ? chooser : &QtFolderChooser::instance()) {
    setWindowTitle(QStringLiteral("録音ファイル保存情報設定"));
    m_editSaveFolder = new QLineEdit(this);
    m_editSaveFolder->setObjectName(QString::number(IDC_SAVEFOLDER));
    // A share path is typed here; the folder browser only knows local folders.
    m_editSaveFolder->setPlaceholderText(QStringLiteral("\\\\server\\share\\folder"));
    m_editSaveFolder->setAccessibleName(QStringLiteral("録音ファイル保存フォルダー"));
    m_btnBrowse = new QPushButton(QStringLiteral("..."), this);
    m_btnBrowse->setObjectName(QString::number(IDC_BROWSE));
    m_btnBrowse->setAccessibleName(QStringLiteral("..."));
    m_btnBrowse->setAccessibleDescription(QStringLiteral("録音ファイル保存フォルダー選択"));
    m_btnBrowse->setAutoDefault(false);

    m_spinKeepDays = new QSpinBox(this);
    m_spinKeepDays->setObjectName(QString::number(IDC_KEEPDAYS));
    m_spinKeepDays->setRange(0, 36500);
    m_spinKeepDays->setSpecialValueText(QStringLiteral("無期限"));
    m_spinKeepDays->setSuffix(QStringLiteral(" 日"));
    m_spinKeepGB = new QSpinBox(this);
    m_spinKeepGB->setObjectName(QString::number(IDC_KEEPGB));
    m_spinKeepGB->setRange(0, 1000000);
    m_spinKeepGB->setSpecialValueText(QStringLiteral("無制限"));
    m_spinKeepGB->setSuffix(QStringLiteral(" GB"));
    m_checkOwnOnly = new QCheckBox(
        QStringLiteral("このPCの録音だけを削除する（容量の上限もこのPCの録音と通話記録で数える）"),
        this);
    m_checkOwnOnly->setObjectName(QString::number(IDC_OWNONLY));
    m_labelDryRun = new QLabel(this);
    m_labelDryRun->setObjectName(QString::number(IDC_DRYRUNSTATE));
    m_labelDryRun->setWordWrap(true);
    m_listDryRun = new QListWidget(this);
    m_listDryRun->setObjectName(QString::number(IDC_DRYRUN));
    m_listDryRun->setAccessibleName(QStringLiteral("今削除される録音"));

    auto* daysLabel = new QLabel(QStringLiteral("保存期間（古い録音を削除）"), this);
    daysLabel->setBuddy(m_spinKeepDays);
    m_labelKeepGB = new QLabel(this);
    m_labelKeepGB->setBuddy(m_spinKeepGB);
    auto* listLabel =
        new QLabel(QStringLiteral("今削除される録音（保護された録音は削除しません）"), this);
    listLabel->setBuddy(m_listDryRun);

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_editSaveFolder, 0, 0, 1, 2);
    grid->addWidget(m_btnBrowse, 0, 2);
    grid->addWidget(daysLabel, 1, 0);
    grid->addWidget(m_spinKeepDays, 1, 1);
    grid->addWidget(m_labelKeepGB, 2, 0);
    grid->addWidget(m_spinKeepGB, 2, 1);
    grid->addWidget(m_checkOwnOnly, 3, 0, 1, 3);
    grid->addWidget(listLabel, 4, 0, 1, 3);
    grid->addWidget(m_labelDryRun, 5, 0, 1, 3);
    grid->addWidget(m_listDryRun, 6, 0, 1, 3);
    grid->setRowStretch(6, 1);
    grid->setColumnStretch(0, 1);

    connect(m_btnBrowse, &QPushButton::clicked, this, [this] { OnBnClickedBrowse(); });
    connect(m_spinKeepDays, &QSpinBox::valueChanged, this, [this] { RefreshDryRun(); });
    connect(m_spinKeepGB, &QSpinBox::valueChanged, this, [this] { RefreshDryRun(); });
    connect(m_checkOwnOnly, &QCheckBox::toggled, this, [this] {
        ShowKeepGBMeaning();
        RefreshDryRun();
    });
    connect(m_editSaveFolder, &QLineEdit::editingFinished, this, [this] { RefreshDryRun(); });
    ShowKeepGBMeaning();
}

QWidget* CTELQPropSetRecFileInfo::control(int id) const {
    switch (id) {
    case IDC_SAVEFOLDER:
        return m_editSaveFolder;
    case IDC_BROWSE:
        return m_btnBrowse;
    case IDC_KEEPDAYS:
        return m_spinKeepDays;
    case IDC_KEEPGB:
        return m_spinKeepGB;
    case IDC_OWNONLY:
        return m_checkOwnOnly;
    case IDC_DRYRUN:
        return m_listDryRun;
    case IDC_DRYRUNSTATE:
        return m_labelDryRun;
    default:
        return nullptr;
    }
}

bool CTELQPropSetRecFileInfo::OnInitDialog() {
    m_strSaveFolder = m_DevInfo.RecFileSaveLocation;
    DoDataExchange(false);
    RefreshDryRun();
    return true;
}

bool CTELQPropSetRecFileInfo::DoDataExchange(bool bSaveAndValidate) {
    if (bSaveAndValidate) {
        m_strSaveFolder = m_editSaveFolder->text().toStdString();
        m_DevInfo.KeepDays = m_spinKeepDays->value();
        m_DevInfo.KeepGB = m_spinKeepGB->value();
        m_DevInfo.OwnOnly = m_checkOwnOnly->isChecked() ? 1 : 0;
    } else {
        const QSignalBlocker quietDays(m_spinKeepDays), quietGB(m_spinKeepGB),
            quietOwn(m_checkOwnOnly);
        m_editSaveFolder->setText(QString::fromStdString(m_strSaveFolder));
        m_spinKeepDays->setValue(m_DevInfo.KeepDays);
        m_spinKeepGB->setValue(m_DevInfo.KeepGB);
        m_checkOwnOnly->setChecked(m_DevInfo.OwnOnly != 0);
        ShowKeepGBMeaning();
    }
    return true;
}

void CTELQPropSetRecFileInfo::ShowKeepGBMeaning() {
    // With OwnOnly the limit is this PC's share of the folder: other PCs' files are not counted.
    m_labelKeepGB->setText(m_checkOwnOnly->isChecked()
                               ? QStringLiteral("このPCの録音の容量の上限（古い順に削除）")
                               : QStringLiteral("保存先の容量の上限（古い順に削除）"));
}

archive::RetentionRule CTELQPropSetRecFileInfo::ruleShown() const {
    return {m_spinKeepDays->value(), m_spinKeepGB->value(), m_checkOwnOnly->isChecked()};
}

void CTELQPropSetRecFileInfo::RefreshDryRun() {
    if (!m_pControl)
        return;
    if (m_dryRun.running()) {
        m_bDryRunAgain = true;
        return;
    }
    m_bDryRunAgain = false;
    m_listDryRun->clear();
    archive::RetentionJob job;
    job.rule = ruleShown();
    if (!job.rule.active()) {
        m_labelDryRun->setText(
            QStringLiteral("保存期間も容量の上限も設定されていないため、録音は削除しません。"));
        return;
    }
    m_labelDryRun->setText(QStringLiteral("確認しています…"));
    const SharedBlock& b = m_pControl->m_pShareMem;
    job.location = m_editSaveFolder->text().toStdString();
    job.iniPath = m_strIniPath;
    const std::string& work = m_pControl->m_strWorkFolder;
    job.offLimits = {work, work.empty() ? std::string() : delivery::outboxBeside(work)};
    job.serialText = recSerialText(b.text(shm::DeviceName), b.text(shm::SerialNumber));
    job.now = m_pControl->clock().now();
    job.dryRun = true;
    m_dryRun.start(std::move(job), {}, [this](const archive::RetentionOutcome& outcome) {
        QMetaObject::invokeMethod(
            this, [this, outcome] { ShowDryRun(outcome); }, Qt::QueuedConnection);
    });
}

void CTELQPropSetRecFileInfo::ShowDryRun(const archive::RetentionOutcome& o) {
    if (m_bDryRunAgain) {
        RefreshDryRun();
        return;
    }
    m_listDryRun->clear();
    QString state;
    if (!o.error.empty()) {
        state = QString::fromStdString(o.error);
    } else if (!o.plan.futureName.empty()) {
        state = QStringLiteral("保存先に未来の日付の録音 %1 があるため、何も削除しません。"
                               "PCの時計を確認してください。")
                    .arg(QString::fromStdString(o.plan.futureName));
    } else if (!o.plan.clockName.empty()) {
        state = QStringLiteral("%1最新の録音 %2 も保存期間を過ぎているため、何も削除しません。"
                               "PCの時計が進んでいないか確認してください。")
                    .arg(m_checkOwnOnly->isChecked() ? QStringLiteral("このPCの") : QString())
                    .arg(QString::fromStdString(o.plan.clockName));
    } else {
        std::uint64_t bytes = 0;
        for (const archive::Doomed& d : o.plan.deletions) {
            bytes += d.bytes;
            m_listDryRun->addItem(QStringLiteral("%1　経過 %2 日　%3")
                                      .arg(QString::fromStdString(d.name))
                                      .arg(d.ageDays)
                                      .arg(d.reason == archive::RetentionReason::Age
                                               ? QStringLiteral("保存期間")
                                               : QStringLiteral("容量の上限")));
        }
        state = o.plan.deletions.empty()
                    ? QStringLiteral("今削除される録音はありません。")
                    : QStringLiteral("%1 件（%2 MB）")
                          .arg(o.plan.deletions.size())
                          .arg(static_cast<double>(bytes) / (1 << 20), 0, 'f', 1);
        if (o.plan.overLimit)
            state += QStringLiteral("削除できる録音をすべて削除しても容量の上限を超えます。");
        if (!o.plan.unknownOwner.empty())
            state += QStringLiteral("このPCの録音か見分けられない録音 %1 件は削除しません"
                                    "（シリアル番号が他のPCと共通で、録音したPCを記した通話記録"
                                    "がありません。シリアル番号を設定してください）。")
                         .arg(o.plan.unknownOwner.size());
    }
    m_labelDryRun->setText(state);
}

void CTELQPropSetRecFileInfo::OnBnClickedBrowse() {
    CTELQDirectoryDialog dialog(QString(), this, *m_pChooser);
    dialog.SetSelection(m_strSaveFolder);
    dialog.SetTitle(QStringLiteral("録音ファイル保存フォルダー選択"));
    if (dialog.DoModal() != CTELQDirectoryDialog::IDOK)
        return;
    const std::string chosen = dialog.GetPath();
    // The folder is stored and published in Shift-JIS: a name it cannot hold, or one too long
    // for its cell, would be saved as a different folder. So would one that Shift-JIS holds
    // only as another character ("〜" comes back as "～").
    auto bytes = enc::toCp932Strict(chosen);
    if (!bytes || enc::fromCp932(*bytes) != chosen) {
        m_pControl->messageBox().show("選択したフォルダー名には保存先に使用できない文字が含まれて"
                                      "います。\r\n別のフォルダーを選択してください。\r\n" +
                                          chosen,
                                      MbButtons::Ok, MbIcon::Warning);
        return;
    }
    if (bytes->size() > kMaxFolderBytes) {
        m_pControl->messageBox().show("選択したフォルダーのパスが長すぎます（" +
                                          std::to_string(kMaxFolderBytes) +
                                          " バイトまで）。\r\n別のフォルダーを選択してください。",
                                      MbButtons::Ok, MbIcon::Warning);
        return;
    }
    if (isWorkFolder(chosen)) {
        m_pControl->messageBox().show(
            "選択したフォルダーは録音の作業用フォルダー（ワークフォルダまたは送信待ちフォルダ）"
            "かその中のフォルダーのため、保存先に使用できません。\r\n"
            "別のフォルダーを選択してください。\r\n" +
                chosen,
            MbButtons::Ok, MbIcon::Warning);
        return;
    }
    m_strSaveFolder = chosen;
    DoDataExchange(false);
}

bool CTELQPropSetRecFileInfo::isWorkFolder(const std::string& folder) const {
    // Compared as the folders they are, not as text: a link or ".." leads there as well.
    const std::string& work = m_pControl->m_strWorkFolder;
    return !work.empty() && !delivery::looksRemote(folder) &&
           (fileops::isSameOrInside(folder, work) ||
            fileops::isSameOrInside(folder, delivery::outboxBeside(work)));
}

void CTELQPropSetRecFileInfo::tellWhatStillWaits(const std::string& folder) const {
    const std::string& old = m_pControl->m_stDevInfo.RecFileSaveLocation;
    const std::string& work = m_pControl->m_strWorkFolder;
    if (work.empty() || !delivery::looksRemote(old) || delivery::looksRemote(folder))
        return;
    const std::size_t waiting = delivery::countWaiting(delivery::outboxBeside(work));
    if (waiting == 0)
        return;
    m_pControl->messageBox().show(
        "共有フォルダー " + old + " への送信待ちの録音ファイルが " + std::to_string(waiting) +
            " 件あります。\r\nこのまま共有フォルダーへの送信を続け、次回の起動時に残っている"
            "録音ファイルは新しい保存先フォルダー " +
            folder + " に保存します。",
        MbButtons::Ok, MbIcon::Information);
}

std::string CTELQPropSetRecFileInfo::folderProblem(const std::string& folder) const {
    // Stored in Shift-JIS: a name that comes back as another one ("〜" as "～") is refused too.
    auto bytes = enc::toCp932Strict(folder);
    if (!bytes || enc::fromCp932(*bytes) != folder)
        return "保存先に使用できない文字が含まれています。";
    if (bytes->size() > kMaxFolderBytes)
        return "保存先のパスが長すぎます（" + std::to_string(kMaxFolderBytes) + " バイトまで）。";
    if (isWorkFolder(folder))
        return "録音の作業用フォルダー（ワークフォルダまたは送信待ちフォルダ）とその中のフォルダー"
               "は"
               "保存先に使用できません。";
    if (!delivery::parseSaveLocation(folder))
        return "共有フォルダーは \\\\サーバー\\共有名\\フォルダー、//サーバー/共有名/フォルダー"
               "または smb://サーバー[:ポート]/共有名/フォルダー の形で入力してください。";
    return {};
}

void CTELQPropSetRecFileInfo::checkShare(const std::string& folder) {
    auto where = delivery::parseSaveLocation(folder);
    if (!where || !where->remote)
        return;
    delivery::CredentialsResult creds =
        delivery::readCredentials(delivery::credentialsPathFor(m_strIniPath));
    std::string problem = creds.error;
    if (problem.empty()) {
        delivery::SmbClient client(creds.credentials, kCheckTimeout);
        delivery::SmbResult r;
        runAside([&] { r = client.checkFolder(*where); });
        problem = r.reason;
    }
    if (problem.empty())
        return;
    m_pControl->messageBox().show("共有フォルダー " + folder + " に接続できませんでした。\r\n" +
                                      problem +
                                      "\r\n設定は保存します。録音ファイルは接続できるまで"
                                      "送信待ちフォルダーに保管されます。",
                                  MbButtons::Ok, MbIcon::Warning);
}

void CTELQPropSetRecFileInfo::OnOK() {
    const std::string before = m_strSaveFolder;
    DoDataExchange(true);
    if (m_strSaveFolder != before) {
        if (std::string problem = folderProblem(m_strSaveFolder); !problem.empty()) {
            m_pControl->messageBox().show(problem + "\r\n保存先は変更しません。\r\n" +
                                              m_strSaveFolder,
                                          MbButtons::Ok, MbIcon::Warning);
            m_strSaveFolder = before;
            DoDataExchange(false);
        } else {
            checkShare(m_strSaveFolder);
        }
    }
    if (m_strSaveFolder != m_pControl->m_stDevInfo.RecFileSaveLocation)
        tellWhatStillWaits(m_strSaveFolder);
    // Start from the record as it stands now (the device page, whose OK step runs first, has
    // just had its fields adopted) so that this save carries them instead of undoing them.
    const DevInfo shown = m_DevInfo;
    m_DevInfo = m_pControl->m_stDevInfo;
    m_DevInfo.RecFileSaveLocation = m_strSaveFolder;
    m_DevInfo.KeepDays = shown.KeepDays;
    m_DevInfo.KeepGB = shown.KeepGB;
    m_DevInfo.OwnOnly = shown.OwnOnly;
    ReadWriteDevInfo(1, m_DevInfo, m_strIniPath);
    m_pControl->ExchangeDevInfo(1, m_DevInfo);
}
