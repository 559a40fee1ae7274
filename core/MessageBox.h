#pragma once
// Every message box of the program goes through this interface, so that tests can answer boxes
// in advance and no test ever waits on a modal window.
#include <string>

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

} // namespace telq
