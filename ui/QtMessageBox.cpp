#include "ui/QtMessageBox.h"

#include "ui/MessageLayer.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace telq {

MbResult QtMessageBox::show(const std::string& text, MbButtons buttons, MbIcon icon) {
    // The recorder usually runs in the background: say it on the terminal as well.
    std::fprintf(stderr, "%s: %s\n", caption_.toUtf8().constData(), text.c_str());
    std::fflush(stderr);
    if (displayGone_)
        return buttons == MbButtons::Ok      ? MbResult::Ok
               : buttons == MbButtons::YesNo ? MbResult::No
                                             : MbResult::Cancel;
    if (buttons == MbButtons::Ok && !ui::UiThread::isCurrent()) {
        // A worker's notice needs no answer: shown without a modal loop, so the worker never
        // waits for a person and no handler runs inside the box while a stop waits for it.
        ui::UiThread::callAsync([this, text, icon] { showModeless(text, icon); });
        return MbResult::Ok;
    }
    MbResult result = MbResult::Ok;
    ui::UiThread::call([&] { result = showHere(text, buttons, icon); });
    return result;
}

void QtMessageBox::prepare(QMessageBox& box, const std::string& text, MbIcon icon) const {
    box.setWindowTitle(caption_);
    box.setText(QString::fromStdString(text).replace("\r\n", "\n"));
    switch (icon) {
    case MbIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case MbIcon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case MbIcon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    case MbIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case MbIcon::None:
        break;
    }
}

void QtMessageBox::showModeless(const std::string& text, MbIcon icon) const {
    // Above an open modal window (the player, the settings sheet) the box must be its child, or
    // the modal window would keep the user from closing it.
    auto* box = new QMessageBox(QApplication::activeModalWidget());
    prepare(*box, text, icon);
    box->setStandardButtons(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

MbResult QtMessageBox::showHere(const std::string& text, MbButtons buttons, MbIcon icon) {
    QMessageBox box;
    prepare(box, text, icon);
    switch (buttons) {
    case MbButtons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case MbButtons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    case MbButtons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Yes:
        return MbResult::Yes;
    case QMessageBox::No:
        return MbResult::No;
    case QMessageBox::Cancel:
        return MbResult::Cancel;
    default:
        return buttons == MbButtons::OkCancel && box.clickedButton() == nullptr ? MbResult::Cancel
                                                                                : MbResult::Ok;
    }
}

} // namespace telq
