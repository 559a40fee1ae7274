#pragma once
// A message box for tests: answers given in advance, every text remembered.
#include "core/MessageBox.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace telq {

// Answers from a script; remembers every text shown. Unscripted boxes get the first button.
class ScriptedMessageBox : public MessageBoxService {
public:
    MbResult show(const std::string& text, MbButtons buttons, MbIcon icon) override;
    void setNextAnswer(MbResult answer);
    std::vector<std::string> shown() const;
    // While a box "waits" for its answer, `nestedLoop` runs with the box's text, as a real box's
    // modal loop runs the event loop meanwhile (a test pumps events there). Unset, boxes answer
    // at once.
    void setNestedLoop(std::function<void(const std::string& text)> nestedLoop);

private:
    std::function<void(const std::string&)> nestedLoop_;
    mutable std::mutex mutex_;
    std::deque<MbResult> answers_;
    std::vector<std::string> shown_;
};

} // namespace telq
