#include "core/MessageBox.h"

namespace telq {

MbResult ScriptedMessageBox::show(const std::string& text, MbButtons buttons, MbIcon) {
    std::lock_guard lock(mutex_);
    shown_.push_back(text);
    if (!answers_.empty()) {
        MbResult r = answers_.front();
        answers_.pop_front();
        return r;
    }
    return buttons == MbButtons::YesNo ? MbResult::Yes : MbResult::Ok;
}

void ScriptedMessageBox::setNextAnswer(MbResult answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

std::vector<std::string> ScriptedMessageBox::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace telq
