/*
 * Draws a call as two lanes over a common time axis and turns a click into a time on that axis.
 * setPicture() and setPosition() store what to show and ask for a repaint; paintEvent() works
 * everything out again from those fields and the current size. With no picture, the reason text is
 * drawn instead and clicks emit nothing.
 */
#include "calls/CallPictureView.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace telq::calls {

namespace {

// Pixels kept at the left for the lane captions. Painting and timeAt() both leave them out, so a
// click and the position line agree.
constexpr int kCaptionWidth = 40;

} // namespace

CallPictureView::CallPictureView(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(90);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setCursor(Qt::PointingHandCursor);
}

void CallPictureView::setPicture(std::optional<archive::CallPicture> picture,
                                 std::vector<archive::Segment> far,
                                 std::vector<archive::Segment> near, const QString& why) {
    picture_ = std::move(picture);
    far_ = std::move(far);
    near_ = std::move(near);
    why_ = why;
    // The old position belonged to the previous picture; -1 draws no line until setPosition()
    // gives a new one.
    position_ = -1;
    setAccessibleDescription(
        why_.isEmpty() && picture_
            ? QStringLiteral("相手と自分の音声の図。クリックした所から再生します")
            : why_);
    update();
}

void CallPictureView::setPosition(std::int64_t ms) {
    if (ms == position_)
        return;
    position_ = ms;
    update();
}

// The inverse of xOf in paintEvent(). At a widget width of 640 the lanes are 600 wide, so x = 340
// in a 60000 ms call gives 0.5 and 30000 ms. Points on the caption give 0, points past the right
// edge the full duration.
std::int64_t CallPictureView::timeAt(int x) const {
    if (!picture_ || picture_->durationMs <= 0)
        return 0;
    const int width = std::max(1, this->width() - kCaptionWidth);
    const double at = std::clamp(double(x - kCaptionWidth) / width, 0.0, 1.0);
    return static_cast<std::int64_t>(at * static_cast<double>(picture_->durationMs));
}

void CallPictureView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    if (!picture_) {
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, why_);
        return;
    }
    const int laneHeight = height() / 2;
    const int width = std::max(1, this->width() - kCaptionWidth);
    // At least 1, as xOf divides by it and a picture may have no duration.
    const double duration = std::max<double>(1.0, static_cast<double>(picture_->durationMs));
    auto xOf = [&](std::int64_t ms) {
        return kCaptionWidth + static_cast<int>(static_cast<double>(ms) / duration * width);
    };
    auto lane = [&](int top, const std::vector<archive::Peak>& peaks,
                    const std::vector<archive::Segment>& segments, const QString& caption,
                    QColor colour) {
        p.setPen(palette().color(QPalette::Text));
        p.drawText(QRect(0, top, kCaptionWidth, laneHeight), Qt::AlignCenter, caption);
        QColor voice = colour;
        voice.setAlpha(50);
        // Both corners of this QRect are inside it, hence the -1 at the bottom, and a segment
        // shorter than a pixel still shows one column.
        for (const auto& [from, to] : segments)
            p.fillRect(QRect(QPoint(xOf(from), top), QPoint(xOf(to), top + laneHeight - 1)), voice);
        const int mid = top + laneHeight / 2;
        // Leaves 2 pixels free at the lane's edges: in a lane 60 high, a peak of 32768 reaches 28
        // pixels from the middle.
        const double scale = (laneHeight / 2 - 2) / 32768.0;
        p.setPen(colour);
        const std::size_t n = peaks.size();
        for (int x = 0; x < width && n > 0; ++x) {
            // Spreads the peaks over the columns: with 300 peaks on 600 columns, columns 0 and 1
            // take peak 0 and column 599 takes peak 299.
            const auto& peak = peaks[std::min(n - 1, static_cast<std::size_t>(x) * n /
                                                         static_cast<std::size_t>(width))];
            p.drawLine(kCaptionWidth + x, mid - static_cast<int>(peak.high * scale),
                       kCaptionWidth + x, mid - static_cast<int>(peak.low * scale));
        }
    };
    lane(0, picture_->far, far_, QStringLiteral("相手"), QColor(0x1f, 0x6f, 0xb4));
    lane(laneHeight, picture_->near, near_, QStringLiteral("自分"), QColor(0x2e, 0x8b, 0x57));
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(0, laneHeight, this->width(), laneHeight);
    if (position_ >= 0) {
        p.setPen(QPen(Qt::red, 1));
        p.drawLine(xOf(position_), 0, xOf(position_), height());
    }
}

void CallPictureView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && picture_)
        emit clickedAt(timeAt(event->position().toPoint().x()));
    QWidget::mousePressEvent(event);
}

} // namespace telq::calls
