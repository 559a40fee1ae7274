// main() of the test programs that run real widgets: a QApplication on the offscreen platform
// (unless the environment names another) with Qt's own texts in Japanese as the recorder shows
// them, then every test.
#include "ui/QtTranslations.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    telq::ui::installQtTranslations(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
