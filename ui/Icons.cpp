#include "ui/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace telq::icons {
namespace {

QIcon draw(const std::function<void(QPainter&, int)>& paint) {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p, size);
        icon.addPixmap(pixmap);
    }
    return icon;
}

QRectF inset(int size, double margin) {
    return QRectF(size * margin, size * margin, size * (1 - 2 * margin), size * (1 - 2 * margin));
}

} // namespace

QIcon application() {
    return draw([](QPainter& p, int s) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x4e, 0x8c));
        p.drawRoundedRect(inset(s, 0.04), s * 0.18, s * 0.18);
        // A handset in white, a red recording dot in the corner.
        QPainterPath handset;
        handset.addRoundedRect(QRectF(s * 0.18, s * 0.40, s * 0.64, s * 0.16), s * 0.06, s * 0.06);
        handset.addEllipse(QRectF(s * 0.14, s * 0.30, s * 0.22, s * 0.26));
        handset.addEllipse(QRectF(s * 0.64, s * 0.30, s * 0.22, s * 0.26));
        p.setBrush(Qt::white);
        p.drawPath(handset);
        p.setBrush(QColor(0xe0, 0x20, 0x20));
        p.drawEllipse(QRectF(s * 0.56, s * 0.60, s * 0.30, s * 0.30));
    });
}

QIcon recordIdle() {
    return draw([](QPainter& p, int s) {
        p.setPen(QPen(QColor(0x60, 0x60, 0x60), s * 0.06));
        p.setBrush(QColor(0xf0, 0xf0, 0xf0));
        p.drawEllipse(inset(s, 0.08));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xb0, 0x10, 0x10));
        p.drawEllipse(inset(s, 0.30));
    });
}

QIcon recordActive() {
    return draw([](QPainter& p, int s) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xe0, 0x10, 0x10));
        p.drawEllipse(inset(s, 0.08));
        p.setBrush(Qt::white);
        p.drawRect(inset(s, 0.34));
    });
}

QIcon play() {
    return draw([](QPainter& p, int s) {
        QPainterPath triangle;
        triangle.moveTo(s * 0.25, s * 0.15);
        triangle.lineTo(s * 0.85, s * 0.5);
        triangle.lineTo(s * 0.25, s * 0.85);
        triangle.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x10, 0x80, 0x30));
        p.drawPath(triangle);
    });
}

QIcon stop() {
    return draw([](QPainter& p, int s) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x30, 0x30, 0x30));
        p.drawRect(inset(s, 0.2));
    });
}

} // namespace telq::icons
