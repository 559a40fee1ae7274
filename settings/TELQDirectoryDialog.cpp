/*
 * Wraps one browse for a folder. SetSelection checks and keeps the folder to start from; DoModal
 * hands it to the chooser and turns the answer into a result code, a full path and a bare folder
 * name. QtFolderChooser is the chooser that asks through Qt's file dialog.
 */
#include "settings/TELQDirectoryDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace telq {

std::optional<QString> QtFolderChooser::chooseFolder(QWidget* owner, const QString& title,
                                                     const QString& preselect) {
    QFileDialog dialog(owner, title);
    dialog.setObjectName(QStringLiteral("folderChooser"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!preselect.isEmpty()) {
        // Open the parent with the folder itself selected, as a folder tree would show it.
        QFileInfo folder(preselect);
        dialog.setDirectory(folder.absolutePath());
        dialog.selectFile(folder.absoluteFilePath());
    }
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    // Made absolute and cleaned, so that /a/b/ comes back as /a/b and DoModal can take its last
    // part, b, as the display name.
    return QDir::cleanPath(QFileInfo(chosen.front()).absoluteFilePath());
}

QtFolderChooser& QtFolderChooser::instance() {
    static QtFolderChooser chooser;
    return chooser;
}

CTELQDirectoryDialog::CTELQDirectoryDialog(QString title, QWidget* owner, FolderChooser& chooser)
    : m_strTitle(std::move(title)), m_pOwner(owner), chooser_(chooser) {}

bool CTELQDirectoryDialog::SetSelection(const std::string& path) {
    // Dropped before the checks, so that a path which is not a folder leaves no older selection
    // behind.
    m_strSelect.reset();
    if (path.empty())
        return true;
    QFileInfo folder(QString::fromStdString(path));
    if (!folder.isDir())
        return false;
    m_strSelect = path;
    return true;
}

int CTELQDirectoryDialog::DoModal() {
    const QString preselect = m_strSelect ? QString::fromStdString(*m_strSelect) : QString();
    std::optional<QString> chosen = chooser_.chooseFolder(m_pOwner, m_strTitle, preselect);
    m_strSelect.reset();
    // After a cancel the path and display name stay as they were.
    if (!chosen)
        return IDCANCEL;
    m_strPath = chosen->toStdString();
    m_strDisplayName = QFileInfo(*chosen).fileName().toStdString();
    return IDOK;
}

} // namespace telq
