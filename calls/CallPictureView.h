#pragma once
// The picture of the selected call: the far party's lane above the near party's, each the
// waveform's peaks with the voice segments of the record behind them, and the playing position.
// A click asks to play from the time under it.
#include "archive/CallPicture.h"
#include "archive/CallRecord.h"

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

namespace telq::calls {

class CallPictureView : public QWidget {
    Q_OBJECT
public:
    explicit CallPictureView(QWidget* parent = nullptr);

    // Shows a call's picture, or `why` there is none.
    void setPicture(std::optional<archive::CallPicture> picture, std::vector<archive::Segment> far,
                    std::vector<archive::Segment> near, const QString& why = {});
    void setPosition(std::int64_t ms);
    const std::optional<archive::CallPicture>& picture() const { return picture_; }
    const QString& why() const { return why_; } // shown instead of a picture
    // The file's time under a point of the widget.
    std::int64_t timeAt(int x) const;

signals:
    void clickedAt(std::int64_t ms);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    QSize sizeHint() const override { return {640, 120}; }

private:
    std::optional<archive::CallPicture> picture_;
    std::vector<archive::Segment> far_, near_;
    QString why_;
    std::int64_t position_ = -1;
};

} // namespace telq::calls
