#include "gui/dialog_text.hpp"

#include "core/hex.hpp"
#include "gui/gui_support.hpp"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <string>

namespace quorvel {
namespace {

// Widths of the name field, in average characters: what it asks for and what it can shrink to.
constexpr int NAME_FIELD_CHARS = 60;
constexpr int NAME_FIELD_MIN_CHARS = 24;
// Characters without a blank that may stay unbroken; a longer run could not fit one line.
constexpr qsizetype LONGEST_UNBROKEN_RUN = 30;
const QChar BREAK_OPPORTUNITY(0x200B);

}  // namespace

QString short_fingerprint(ByteView digest) {
    const std::string hex = to_hex(digest.first(std::min<std::size_t>(digest.size(), 8)));
    QString out;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (!out.isEmpty()) {
            out += QLatin1Char(' ');
        }
        out += qstr(std::string_view(hex).substr(i, 4));
    }
    return out;
}

QString breakable_text(const QString& text) {
    QString out;
    QStringList run;  // the characters (graphemes) since the last blank
    const auto flush = [&] {
        out += run.join(run.size() > LONGEST_UNBROKEN_RUN ? QString(BREAK_OPPORTUNITY) : QString());
        run.clear();
    };
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = graphemes.toNextBoundary(); end != -1; end = graphemes.toNextBoundary()) {
        const QString grapheme = text.mid(start, end - start);
        start = end;
        if (grapheme.size() == 1 && grapheme.front().isSpace()) {
            flush();
            out += grapheme;
        } else {
            run.append(grapheme);
        }
    }
    flush();
    return out;
}

NameField::NameField(const QString& name, QWidget* parent) : QLabel(parent), full_(name) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Drawn like a text field: the name sits in a box of its own, apart from the dialog's lines.
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    setMargin(3);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    elide();
}

QSize NameField::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int wanted = std::min(metrics.horizontalAdvance(full_) + metrics.averageCharWidth(),
                                metrics.averageCharWidth() * NAME_FIELD_CHARS);
    return {wanted + chrome(), metrics.height() + chrome()};
}

QSize NameField::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.averageCharWidth() * NAME_FIELD_MIN_CHARS + chrome(),
            metrics.height() + chrome()};
}

int NameField::chrome() const {
    return 2 * (frameWidth() + margin());
}

void NameField::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void NameField::elide() {
    const int room = contentsRect().width() - 2 * margin();
    QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(room, 0)));
}

}  // namespace quorvel
