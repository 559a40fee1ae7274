#pragma once
// A label that shows a value (the recording mode) beside a caption label: screen readers hear the
// caption as its name and the shown text as its value, not the value twice.
#include <QLabel>

namespace telq::ui {

void setCaption(QLabel* valueLabel, const QString& caption);

} // namespace telq::ui
