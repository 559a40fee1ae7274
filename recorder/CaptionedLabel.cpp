#include "recorder/CaptionedLabel.h"

#include <QAccessibleWidget>

namespace telq::ui {
namespace {

constexpr const char* kCaption = "telqCaption";

class CaptionedLabelAccessible : public QAccessibleWidget {
public:
    explicit CaptionedLabelAccessible(QLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        auto* label = static_cast<QLabel*>(widget());
        switch (t) {
        case QAccessible::Name:
            return label->property(kCaption).toString();
        case QAccessible::Value:
        case QAccessible::Description:
            return label->text();
        default:
            return QAccessibleWidget::text(t);
        }
    }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* label = qobject_cast<QLabel*>(object);
    if (label && label->property(kCaption).isValid())
        return new CaptionedLabelAccessible(label);
    return nullptr;
}

} // namespace

void setCaption(QLabel* valueLabel, const QString& caption) {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
    valueLabel->setProperty(kCaption, caption);
}

} // namespace telq::ui
