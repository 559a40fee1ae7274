#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdio>

namespace telq::ui {

bool installQtTranslations(QCoreApplication& app) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(&app);
    // qtbase holds the widgets' texts; the other modules the recorder uses have none of their own.
    if (!translator->load(QStringLiteral("qtbase_ja"), folder)) {
        delete translator;
        std::fprintf(stderr,
                     "Qt's Japanese translations (qtbase_ja.qm) are not in %s: Qt's own buttons "
                     "and dialogs show in English (Debian: install qt6-translations-l10n).\n",
                     folder.toLocal8Bit().constData());
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace telq::ui
