#pragma once
// Every message box of the program goes through this interface, so that tests can answer boxes
// in advance and no test ever waits on a modal window.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace telq {

enum class MbButtons { Ok, YesNo, OkCancel };
enum class MbIcon { None, Information, Warning, Error, Question };
enum class MbResult { Ok, Cancel, Yes, No };

class MessageBoxService {
public:
    virtual ~MessageBoxService() = default;
    // Shows the text and waits for the answer. Callable from any thread.
    virtual MbResult show(const std::string& text, MbButtons buttons = MbButtons::Ok,
                          MbIcon icon = MbIcon::None) = 0;
};

// Answers from a script; remembers every text shown. Unscripted boxes get the first button.
class ScriptedMessageBox : public MessageBoxService {
public:
    MbResult show(const std::string& text, MbButtons buttons, MbIcon icon) override;
    void setNextAnswer(MbResult answer);
    std::vector<std::string> shown() const;

private:
    mutable std::mutex mutex_;
    std::deque<MbResult> answers_;
    std::vector<std::string> shown_;
};

} // namespace telq
