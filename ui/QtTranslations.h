#pragma once
// Qt's own texts (a message box's buttons, the file dialog's labels, an edit box's menu) in
// Japanese, as every window of the recorder is: Qt's translations from the system's Qt (Debian:
// qt6-translations-l10n).
class QCoreApplication;

namespace telq::ui {

// Installs Qt's Japanese translations into `app`, whatever the desktop's language: the windows
// around Qt's texts are Japanese. False, with a line on stderr, when they are not installed;
// Qt's own texts then stay English.
bool installQtTranslations(QCoreApplication& app);

} // namespace telq::ui
