#include "gui/scrollable.hpp"

#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quorvel {

VerticalScrollFrame::VerticalScrollFrame(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("body"));
    setWidget(body_);
}

int VerticalScrollFrame::scroll_unit() const {
    return std::max(1, viewport()->height() / 10);
}

void VerticalScrollFrame::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    verticalScrollBar()->setSingleStep(scroll_unit());
}

void VerticalScrollFrame::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0) {
        event->ignore();
        return;
    }
    pending_pixels_ += -static_cast<double>(delta) * scroll_unit() / 120.0;
    const double whole = std::trunc(pending_pixels_);
    pending_pixels_ -= whole;
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + static_cast<int>(whole));
    event->accept();
}

QVBoxLayout* make_scrolling_content(QWidget* tab) {
    auto* tab_layout = new QVBoxLayout(tab);
    tab_layout->setContentsMargins(0, 0, 0, 0);
    auto* frame = new VerticalScrollFrame(tab);
    tab_layout->addWidget(frame);

    auto* body_layout = new QVBoxLayout(frame->body());
    body_layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(frame->body());
    body_layout->addWidget(content);
    body_layout->addStretch(1);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(12, 12, 12, 12);
    content_layout->setSpacing(0);
    return content_layout;
}

}  // namespace quorvel
