/*
 * Turns program bytes into widget text and back without losing a byte. ToQ decodes valid UTF-8 in
 * one go; otherwise it walks the text sequence by sequence and turns each byte that starts no
 * valid sequence into a lone low surrogate. AppendFromQ undoes this unit by unit, and FromQ does
 * the same into a fresh string.
 */
#include "platform/qt_text.h"

#include <QStringDecoder>

#include "platform/text.h"

QString ToQ(std::string_view bytes)
{
    // Valid text (nearly always) takes the toolkit's fast decoder; a leading
    // byte order mark is a character like any other.
    if (IsValidUtf8(bytes)) {
        QStringDecoder utf8(QStringConverter::Utf8,
                            QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
        return utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t len = Utf8SequenceLength(bytes, i, cp);
        if (len == 0) {
            // Only bytes from 0x80 up can fail to decode, so the result lies in U+DC80 to U+DCFF:
            // byte 0xE9 becomes U+DCE9.
            out += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string FromQ(const QString& text)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    AppendFromQ(out, text);
    return out;
}

void AppendFromQ(std::string& out, const QString& text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        // Pairs are tested first, as their low half may look like an escaped byte: U+10080 is D800
        // DC80.
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            AppendUtf8(out, QChar::surrogateToUcs4(u, text[i + 1].unicode()));
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00); // an escaped raw byte
        } else if (QChar::isSurrogate(u)) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
}
