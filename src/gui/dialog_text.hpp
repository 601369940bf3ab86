#pragma once

// Outside text as the signature dialog lays it out: a digest in short, words that wrap anywhere,
// and a document name on a line of its own.

#include "core/bytes.hpp"

#include <QLabel>
#include <QString>

namespace quorvel {

// "3a7f 19c2 0b4e 9d11": the first 16 hexadecimal digits of a digest, in groups of four.
QString short_fingerprint(ByteView digest);

// Outside text laid out to wrap anywhere: a run of characters without a blank longer than a line
// gets a break opportunity after each character (U+200B, which clean_text removes from what a
// page sends, so it never stands for anything the page wrote). Nothing is cut.
QString breakable_text(const QString& text);

// A document name on one framed line of its own, shortened in the middle to the width it has,
// so that no name can draw lines that pass for the dialog's.
class NameField final : public QLabel {
    Q_OBJECT

public:
    NameField(const QString& name, QWidget* parent);
    // The name before it was shortened to the width.
    const QString& full_text() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    int chrome() const;  // frame and margin, both sides

    QString full_;
};

}  // namespace quorvel
