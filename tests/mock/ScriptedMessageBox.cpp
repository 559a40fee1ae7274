#include "mock/ScriptedMessageBox.h"

namespace telq {

MbResult ScriptedMessageBox::show(const std::string& text, MbButtons buttons, MbIcon) {
    std::function<void(const std::string&)> nested;
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(text);
        nested = nestedLoop_;
    }
    if (nested)
        nested(text);
    std::lock_guard lock(mutex_);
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

void ScriptedMessageBox::setNestedLoop(std::function<void(const std::string&)> nestedLoop) {
    std::lock_guard lock(mutex_);
    nestedLoop_ = std::move(nestedLoop);
}

std::vector<std::string> ScriptedMessageBox::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace telq
