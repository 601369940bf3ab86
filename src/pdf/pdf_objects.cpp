/*
 * Opens PDFs through qpdf and turns values into PDF syntax for an incremental update. Reading
 * starts at open_pdf, or at reading_of when an earlier parse of the same buffer may serve again.
 * The writers return plain text that callers join into object bodies: dictionary_entries and
 * array_items copy what a document already holds, while text_string, date_string and reference
 * make new values. Nothing here keeps state between calls.
 */
#include "pdf/pdf_objects.hpp"

#include "core/time_text.hpp"

#include <algorithm>
#include <cstdio>

namespace quorvel::pdf_detail {

// Both settings come before processMemoryFile, because that call does the parsing they govern.
// With recovery off, a broken cross-reference table makes qpdf throw instead of rebuilding it.
std::unique_ptr<QPDF> open_pdf(ByteView bytes, bool attempt_recovery) {
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    pdf->setAttemptRecovery(attempt_recovery);
    pdf->processMemoryFile("documento", reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return pdf;
}

// The match is by address and size, not by content, so the buffer must not have changed since the
// kept reading. The result points into `kept` or `fresh`, and whichever it is must outlive its
// use.
QPDF& reading_of(const std::shared_ptr<const PdfReading>& kept, ByteView bytes,
                 std::unique_ptr<QPDF>& fresh) {
    if (kept && kept->pdf && kept->data == bytes.data() && kept->size == bytes.size()) {
        return *kept->pdf;
    }
    fresh = open_pdf(bytes, false);
    return *fresh;
}

namespace {

// Decodes one UTF-8 sequence at `i`; U+FFFD for anything malformed.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text yields one U+FFFD for the whole tail.
    if (i + extra >= text.size()) {
        i = text.size();
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        // The byte that broke the sequence is not consumed: E2 28 gives U+FFFD, and the next call
        // reads 28 as "(".
        if ((byte(i + k) & 0xC0) != 0x80) {
            i += k;
            return 0xFFFD;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), surrogates and values
    // past Unicode's end.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0xFFFD;
    }
    return value;
}

void append_hex16(std::string& out, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04X", value & 0xFFFF);
    out += buffer;
}

}  // namespace

std::string text_string(std::string_view utf8) {
    // An empty string counts as ASCII and becomes "()".
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out = "(";
        for (const char c : utf8) {
            switch (c) {
                case '(':
                case ')':
                case '\\':
                    out += '\\';
                    out += c;
                    break;
                case '\n':
                    out += "\\n";
                    break;
                // A bare carriage return inside a literal string would be read back as a line
                // feed, hence the escape.
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                        char buffer[8];
                        // Three octal digits, so that a digit following in the text is not taken
                        // into the escape: byte 1 before "7" gives \0017.
                        std::snprintf(buffer, sizeof buffer, "\\%03o",
                                      static_cast<unsigned char>(c));
                        out += buffer;
                    } else {
                        out += c;
                    }
            }
        }
        out += ')';
        return out;
    }
    std::string out = "<FEFF";
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = next_code_point(utf8, i);
        // Code points past U+FFFF take a surrogate pair: U+1F600 leaves 0xF600, written as D83D
        // DE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_hex16(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_hex16(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_hex16(out, static_cast<unsigned>(cp));
        }
    }
    out += '>';
    return out;
}

std::string date_string(std::chrono::sys_seconds instant) {
    const UtcCalendar c = utc_calendar(MicrosecondInstant(instant));
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "(D:%04d%02u%02u%02lld%02lld%02lld+00'00')", c.year,
                  c.month, c.day, c.hours, c.minutes, c.seconds);
    return buffer;
}

std::string reference(int number, int generation) {
    return std::to_string(number) + " " + std::to_string(generation) + " R";
}

std::string dictionary_entries(QPDFObjectHandle dictionary,
                               const std::vector<std::string>& replaced) {
    std::string out;
    for (const auto& [key, entry] : dictionary.ditems()) {
        QPDFObjectHandle value = entry;
        // A null entry means the same as an absent one in PDF, so it is dropped.
        if (std::find(replaced.begin(), replaced.end(), key) != replaced.end() || value.isNull()) {
            continue;
        }
        // unparse escapes the name again where needed. Each entry ends in a blank, so callers
        // append the next key directly.
        out += QPDFObjectHandle::newName(key).unparse();
        out += ' ';
        out += value.unparse();
        out += ' ';
    }
    return out;
}

std::string array_items(QPDFObjectHandle array) {
    std::string out;
    for (const auto& item : array.aitems()) {
        if (!out.empty()) {
            out += ' ';
        }
        out += QPDFObjectHandle(item).unparse();
    }
    return out;
}

// `out` is left alone on false; callers set their default in it beforehand.
bool integer_value(QPDFObjectHandle value, long long& out) {
    if (!value.isInteger()) {
        return false;
    }
    out = value.getIntValue();
    return true;
}

}  // namespace quorvel::pdf_detail
