#pragma once
// Message boxes on the desktop. Callable from any thread: a notice from a worker (OK only) is
// shown by the user-interface thread without stopping the worker; a question waits for its
// answer.
#include "core/MessageBox.h"

#include <QMessageBox>
#include <QString>
#include <atomic>

namespace telq {

class QtMessageBox : public MessageBoxService {
public:
    explicit QtMessageBox(QString caption) : caption_(std::move(caption)) {}
    MbResult show(const std::string& text, MbButtons buttons, MbIcon icon) override;
    // The display has gone: texts go to the terminal only, and questions get the cautious
    // answer (a box would need the event loop, which must not run again).
    void setDisplayGone() { displayGone_ = true; }

private:
    MbResult showHere(const std::string& text, MbButtons buttons, MbIcon icon);
    void showModeless(const std::string& text, MbIcon icon) const;
    void prepare(QMessageBox& box, const std::string& text, MbIcon icon) const;
    QString caption_;
    std::atomic<bool> displayGone_{false};
};

} // namespace telq
