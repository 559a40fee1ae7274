#include "recorder/QtMessageBox.h"

#include "platform/qt/MessageLayer.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace telq {

MbResult QtMessageBox::show(const std::string& text, MbButtons buttons, MbIcon icon) {
    // The recorder usually runs in the background: say it on the terminal as well.
    std::fprintf(stderr, "%s: %s\n", caption_.toUtf8().constData(), text.c_str());
    std::fflush(stderr);
    MbResult result = MbResult::Ok;
    ui::UiThread::call([&] { result = showHere(text, buttons, icon); });
    return result;
}

MbResult QtMessageBox::showHere(const std::string& text, MbButtons buttons, MbIcon icon) {
    QMessageBox box;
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
