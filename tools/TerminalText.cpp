/*
 * Walks the bytes once, copying what a terminal shows as plain text and writing the rest as
 * visible escapes. Each turn takes one ASCII byte, one whole UTF-8 sequence, or one byte that
 * starts no valid sequence. Doubling the backslash keeps an escape made here distinct from the
 * same characters in the input.
 */
#include "tools/TerminalText.h"

#include <cstdio>

namespace telq::tools {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char hex[16];
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A UTF-8 sequence, whole and shortest, else its first byte escaped.
        const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        char32_t cp = n == 4 ? b & 0x07 : n == 3 ? b & 0x0F : b & 0x1F;
        // A sequence cut off by the end of the text fails here, so the loop below never reads past
        // it.
        bool whole = n != 0 && b < 0xF5 && i + n <= text.size();
        for (std::size_t k = 1; whole && k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            whole = (c & 0xC0) == 0x80;
            cp = cp << 6 | (c & 0x3F);
        }
        // Overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and comes out as \xe0\x80\xaf.
        // Two-byte forms need no test, as their first byte starts at 0xC2.
        whole = whole && !(n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        if (!whole) {
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
            ++i;
            continue;
        }
        const bool control = (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
                             cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                             (cp >= 0x2066 && cp <= 0x2069);
        if (control) {
            std::snprintf(hex, sizeof hex, "\\u{%04x}", static_cast<unsigned>(cp));
            out += hex;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

} // namespace telq::tools
