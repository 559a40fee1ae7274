#pragma once
// Message boxes on the desktop. Callable from any thread: a box asked for by a worker is shown by
// the user-interface thread while the worker waits for the answer.
#include "core/MessageBox.h"

#include <QString>

namespace telq {

class QtMessageBox : public MessageBoxService {
public:
    explicit QtMessageBox(QString caption) : caption_(std::move(caption)) {}
    MbResult show(const std::string& text, MbButtons buttons, MbIcon icon) override;

private:
    MbResult showHere(const std::string& text, MbButtons buttons, MbIcon icon);
    QString caption_;
};

} // namespace telq
