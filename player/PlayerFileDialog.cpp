/*
 * Runs a modal Qt open-file dialog and remembers it while it is on screen, so that cancel() can
 * dismiss it from code that runs inside the dialog's own event loop.
 */
#include "player/PlayerFileDialog.h"

#include <QFileDialog>
#include <QPointer>

namespace telq {

std::optional<QString> QtPlayerFileDialog::choose(QWidget* parent, const QString& folder,
                                                  const QString& filter) {
    QFileDialog dialog(parent, QString(), folder, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly, false);
    shown_ = &dialog;
    const int result = dialog.exec();
    // The dialog lives on this stack frame, so the pointer must be cleared before choose()
    // returns.
    shown_ = nullptr;
    if (result != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().front();
}

void QtPlayerFileDialog::cancel() {
    if (shown_)
        shown_->reject();
}

namespace {
PlayerFileDialog* g_fileDialog = nullptr;
} // namespace

PlayerFileDialog& playerFileDialog() {
    static QtPlayerFileDialog desktop;
    return g_fileDialog ? *g_fileDialog : desktop;
}

void setPlayerFileDialog(PlayerFileDialog* dialog) {
    g_fileDialog = dialog;
}

} // namespace telq
