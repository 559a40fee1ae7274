#pragma once
// Window templates are laid out in dialog units of the window's font: x in quarters of the
// average character width, y in eighths of the character height.
#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QWidget>

namespace telq::ui {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font) {
        QFontMetricsF fm(font);
        baseX_ = fm.horizontalAdvance(
                     QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                 52.0;
        baseY_ = fm.height();
    }
    int x(int du) const { return qRound(du * baseX_ / 4); }
    int y(int du) const { return qRound(du * baseY_ / 8); }
    QSize size(int cx, int cy) const { return {x(cx), y(cy)}; }
    void place(QWidget* w, int x0, int y0, int cx, int cy) const {
        w->setGeometry(x(x0), y(y0), x(cx), y(cy));
    }
    // A template's push button: its control id as object name, its text as accessible name, and
    // no default button unless the window says so.
    QPushButton* button(QWidget* parent, const char* text, int id, int x0, int y0, int cx,
                        int cy) const {
        auto* b = new QPushButton(QString::fromUtf8(text), parent);
        b->setObjectName(QString::number(id));
        b->setAccessibleName(QString::fromUtf8(text));
        b->setAutoDefault(false);
        b->setDefault(false);
        place(b, x0, y0, cx, cy);
        return b;
    }
    QLabel* label(QWidget* parent, const char* text, int x0, int y0, int cx, int cy) const {
        auto* l = new QLabel(QString::fromUtf8(text), parent);
        place(l, x0, y0, cx, cy);
        return l;
    }

private:
    double baseX_ = 0;
    double baseY_ = 0;
};

} // namespace telq::ui
