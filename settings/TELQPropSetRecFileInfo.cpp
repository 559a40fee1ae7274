#include "settings/TELQPropSetRecFileInfo.h"

#include "control/TELQcontrol.h"
#include "core/Encoding.h"
#include "core/ShareMem.h"

#include <QGridLayout>

using namespace telq;

namespace {
// The block's cell for the folder holds 260 bytes and its terminator.
constexpr std::size_t kMaxFolderBytes = shm::RecFileSaveLocation.size - 1;
} // namespace

CTELQPropSetRecFileInfo::CTELQPropSetRecFileInfo(FolderChooser* chooser, QWidget* parent)
    : QWidget(parent), m_pChooser(chooser ? chooser : &QtFolderChooser::instance()) {
    setWindowTitle(QStringLiteral("録音ファイル保存情報設定"));
    m_editSaveFolder = new QLineEdit(this);
    m_editSaveFolder->setObjectName(QString::number(IDC_SAVEFOLDER));
    m_editSaveFolder->setReadOnly(true);
    m_editSaveFolder->setEnabled(false);
    m_editSaveFolder->setAccessibleName(QStringLiteral("録音ファイル保存フォルダー"));
    m_btnBrowse = new QPushButton(QStringLiteral("..."), this);
    m_btnBrowse->setObjectName(QString::number(IDC_BROWSE));
    m_btnBrowse->setAccessibleName(QStringLiteral("..."));
    m_btnBrowse->setAccessibleDescription(QStringLiteral("録音ファイル保存フォルダー選択"));
    m_btnBrowse->setAutoDefault(false);

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_editSaveFolder, 0, 0);
    grid->addWidget(m_btnBrowse, 0, 1);
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);

    connect(m_btnBrowse, &QPushButton::clicked, this, [this] { OnBnClickedBrowse(); });
}

QWidget* CTELQPropSetRecFileInfo::control(int id) const {
    switch (id) {
    case IDC_SAVEFOLDER:
        return m_editSaveFolder;
    case IDC_BROWSE:
        return m_btnBrowse;
    default:
        return nullptr;
    }
}

bool CTELQPropSetRecFileInfo::OnInitDialog() {
    m_strSaveFolder = m_DevInfo.RecFileSaveLocation;
    DoDataExchange(false);
    return true;
}

bool CTELQPropSetRecFileInfo::DoDataExchange(bool bSaveAndValidate) {
    if (bSaveAndValidate)
        m_strSaveFolder = m_editSaveFolder->text().toStdString();
    else
        m_editSaveFolder->setText(QString::fromStdString(m_strSaveFolder));
    return true;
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
    m_strSaveFolder = chosen;
    DoDataExchange(false);
}

void CTELQPropSetRecFileInfo::OnOK() {
    DoDataExchange(true);
    // Start from the record as it stands now (the device page, whose OK step runs first, has
    // just had its fields adopted) so that this save carries them instead of undoing them.
    m_DevInfo = m_pControl->m_stDevInfo;
    m_DevInfo.RecFileSaveLocation = m_strSaveFolder;
    ReadWriteDevInfo(1, m_DevInfo, m_strIniPath);
    m_pControl->ExchangeDevInfo(1, m_DevInfo);
}
