#pragma once

#include <QScrollArea>

class QShowEvent;
class QWheelEvent;
class QResizeEvent;
class QVBoxLayout;

namespace quorvel {

// A panel whose body scrolls vertically only; the body is always as wide as the visible area.
// The mouse wheel scrolls the frame under the pointer by one tenth of the visible height per
// notch; finer wheel steps (touchpads, smooth wheels) scroll proportionally instead of being
// dropped. A drop-down list or spin box in the body takes the wheel only while it has the focus:
// otherwise the wheel scrolls the page, so that scrolling past a control never changes its value.
class VerticalScrollFrame : public QScrollArea {
    Q_OBJECT

public:
    explicit VerticalScrollFrame(QWidget* parent = nullptr);

    // The container for the content.
    QWidget* body() const { return body_; }

    // Pixels scrolled by one wheel notch (120 eighths of a degree).
    int scroll_unit() const;

    // Makes the drop-down lists and spin boxes now in the body leave the wheel to the page unless
    // they have the focus; done again each time the frame is shown, for controls added since.
    void adopt_wheel_controls();

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* body_ = nullptr;
    // Sub-pixel remainder of fine wheel steps, so that many small steps add up exactly.
    double pending_pixels_ = 0.0;
};

// Fills `tab` with one VerticalScrollFrame and returns the layout of the content widget inside
// its body, with the 12-pixel margin every scrolling tab uses. The content keeps its natural
// height at the top of the body.
QVBoxLayout* make_scrolling_content(QWidget* tab);

}  // namespace quorvel
