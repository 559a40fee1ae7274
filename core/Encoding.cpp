#include "core/Encoding.h"

#include <cerrno>
#include <iconv.h>

namespace telq::enc {
namespace {

class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as possible; returns false at an invalid or incomplete sequence, with
    // `in` pointing at it.
    bool convert(std::string_view& in, std::string& out) {
        char buffer[1024];
        while (!in.empty()) {
            char* src = const_cast<char*>(in.data());
            std::size_t srcLeft = in.size();
            char* dst = buffer;
            std::size_t dstLeft = sizeof buffer;
            std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            int err = errno;
            out.append(buffer, static_cast<std::size_t>(dst - buffer));
            in.remove_prefix(in.size() - srcLeft);
            if (r == static_cast<std::size_t>(-1) && err != E2BIG)
                return false;
        }
        return true;
    }

private:
    iconv_t cd_;
};

// Bytes of the character at the front that iconv refused: a whole sequence when it is one, else
// the one bad byte, so that a stray byte never swallows the text after it.
std::size_t refusedLength(std::string_view utf8) {
    const auto lead = static_cast<unsigned char>(utf8.front());
    std::size_t len = 1;
    if ((lead & 0xE0) == 0xC0)
        len = 2;
    else if ((lead & 0xF0) == 0xE0)
        len = 3;
    else if ((lead & 0xF8) == 0xF0)
        len = 4;
    if (len > utf8.size())
        return 1;
    for (std::size_t i = 1; i < len; ++i)
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80)
            return 1;
    return len;
}

bool isCp932Lead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

} // namespace

std::optional<std::string> toCp932Strict(std::string_view utf8) {
    Converter c("CP932", "UTF-8");
    if (!c.ok())
        return std::nullopt;
    std::string out;
    if (!c.convert(utf8, out))
        return std::nullopt;
    return out;
}

std::string toCp932(std::string_view utf8) {
    Converter c("CP932", "UTF-8");
    std::string out;
    if (!c.ok())
        return out;
    while (!c.convert(utf8, out)) {
        out.push_back('?');
        utf8.remove_prefix(refusedLength(utf8));
    }
    return out;
}

std::string fromCp932(std::string_view cp932) {
    Converter c("UTF-8", "CP932");
    std::string out;
    if (!c.ok())
        return out;
    while (!c.convert(cp932, out)) {
        out.append("\xEF\xBF\xBD");
        cp932.remove_prefix(1);
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    Converter c("UTF-8", "UTF-8");
    std::string out;
    return c.ok() && c.convert(text, out);
}

std::size_t cp932FitLength(std::string_view cp932, std::size_t maxBytes) {
    std::size_t i = 0;
    while (i < cp932.size()) {
        std::size_t len = isCp932Lead(static_cast<unsigned char>(cp932[i])) ? 2 : 1;
        if (i + len > maxBytes || i + len > cp932.size())
            break;
        i += len;
    }
    return i;
}

std::string toCp932Fitted(std::string_view utf8, std::size_t maxBytes) {
    std::string bytes = toCp932(utf8);
    bytes.resize(cp932FitLength(bytes, maxBytes));
    return bytes;
}

} // namespace telq::enc
