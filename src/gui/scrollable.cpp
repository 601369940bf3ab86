#include "gui/scrollable.hpp"

#include <QAbstractSpinBox>
#include <QComboBox>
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

void VerticalScrollFrame::showEvent(QShowEvent* event) {
    adopt_wheel_controls();
    QScrollArea::showEvent(event);
}

void VerticalScrollFrame::adopt_wheel_controls() {
    const auto adopt = [this](QWidget* control) {
        // Qt gives these controls the focus on a wheel event (Qt::WheelFocus): the first wheel
        // over one would take the focus and then change its value.
        control->setFocusPolicy(Qt::StrongFocus);
        // Installing the same filter again only moves it to the front: no double handling.
        control->installEventFilter(this);
    };
    for (QComboBox* combo : body_->findChildren<QComboBox*>()) {
        adopt(combo);
    }
    for (QAbstractSpinBox* spin : body_->findChildren<QAbstractSpinBox*>()) {
        adopt(spin);
    }
}

bool VerticalScrollFrame::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        auto* control = qobject_cast<QWidget*>(watched);
        if (control && !control->hasFocus()) {
            wheelEvent(static_cast<QWheelEvent*>(event));
            return true;
        }
    }
    return QScrollArea::eventFilter(watched, event);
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
