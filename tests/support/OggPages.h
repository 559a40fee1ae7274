#pragma once
// Ogg pages taken apart and put back together, for files that are damaged where a reader must
// notice and whole where a checksum would: a page's fields or packets changed, its CRC computed
// again by libogg. The codecs' tests and the Opus fuzzer's mutator use it.
#include <ogg/ogg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telq::test {

struct OggPage {
    static constexpr std::uint8_t kContinued = 1, kFirst = 2, kLast = 4;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> lacing; // the segment table
    std::string body;
};

// A part of a packet on one page: its bytes in the body, and whether the packet ends on this page
// (a last lacing value under 255) or goes on into the next.
struct OggPiece {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool ends = true;
};

namespace ogg_detail {

inline std::uint64_t readLe(std::string_view b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

inline void putLe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

} // namespace ogg_detail

// The whole pages at the start of `bytes`, in order (whatever their checksums); what follows the
// last whole page goes to `rest`.
inline std::vector<OggPage> splitOggPages(std::string_view bytes, std::string* rest = nullptr) {
    using ogg_detail::readLe;
    std::vector<OggPage> pages;
    std::size_t at = 0;
    while (bytes.size() - at >= 27 && bytes.substr(at, 4) == "OggS") {
        const std::size_t segments = static_cast<std::uint8_t>(bytes[at + 26]);
        if (bytes.size() - at < 27 + segments)
            break;
        OggPage page;
        std::size_t bodySize = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            page.lacing.push_back(static_cast<std::uint8_t>(bytes[at + 27 + i]));
            bodySize += page.lacing.back();
        }
        if (bytes.size() - at - 27 - segments < bodySize)
            break;
        page.version = static_cast<std::uint8_t>(bytes[at + 4]);
        page.flags = static_cast<std::uint8_t>(bytes[at + 5]);
        page.granule = static_cast<std::int64_t>(readLe(bytes, at + 6, 8));
        page.serial = static_cast<std::uint32_t>(readLe(bytes, at + 14, 4));
        page.sequence = static_cast<std::uint32_t>(readLe(bytes, at + 18, 4));
        page.body = std::string(bytes.substr(at + 27 + segments, bodySize));
        pages.push_back(std::move(page));
        at += 27 + segments + bodySize;
    }
    if (rest)
        *rest = std::string(bytes.substr(at));
    return pages;
}

// The page as bytes, its checksum made right for what it now holds.
inline std::string oggPageBytes(const OggPage& page) {
    using ogg_detail::putLe;
    std::string header = "OggS";
    header.push_back(static_cast<char>(page.version));
    header.push_back(static_cast<char>(page.flags));
    putLe(header, static_cast<std::uint64_t>(page.granule), 8);
    putLe(header, page.serial, 4);
    putLe(header, page.sequence, 4);
    putLe(header, 0, 4);
    header.push_back(static_cast<char>(page.lacing.size()));
    header.append(page.lacing.begin(), page.lacing.end());
    std::string body = page.body;
    ogg_page og{};
    og.header = reinterpret_cast<unsigned char*>(header.data());
    og.header_len = static_cast<long>(header.size());
    og.body = reinterpret_cast<unsigned char*>(body.data());
    og.body_len = static_cast<long>(body.size());
    ogg_page_checksum_set(&og);
    return header + body;
}

inline std::string joinOggPages(const std::vector<OggPage>& pages) {
    std::string out;
    for (const OggPage& page : pages)
        out += oggPageBytes(page);
    return out;
}

// The packet pieces of a page by its segment table (a table that claims more than the body holds
// is cut at the body's end).
inline std::vector<OggPiece> piecesOf(const OggPage& page) {
    std::vector<OggPiece> pieces;
    OggPiece piece;
    bool open = false;
    for (std::uint8_t value : page.lacing) {
        open = true;
        piece.size += value;
        if (value < 255) {
            pieces.push_back(piece);
            piece = {piece.offset + piece.size, 0, true};
            open = false;
        }
    }
    if (open) {
        piece.ends = false;
        pieces.push_back(piece);
    }
    for (OggPiece& p : pieces) {
        p.offset = std::min(p.offset, page.body.size());
        p.size = std::min(p.size, page.body.size() - p.offset);
    }
    return pieces;
}

// Gives the page these pieces (bytes, and whether the packet ends here) with the segment table
// they need; false, and the page unchanged, when they take more than a page's 255 segments. A
// piece that goes on is cut to whole segments.
inline bool setPieces(OggPage& page, const std::vector<std::pair<std::string, bool>>& pieces) {
    std::vector<std::uint8_t> lacing;
    std::string body;
    for (const auto& [bytes, ends] : pieces) {
        const std::size_t size = ends ? bytes.size() : bytes.size() / 255 * 255;
        lacing.insert(lacing.end(), size / 255, 255);
        if (ends)
            lacing.push_back(static_cast<std::uint8_t>(size % 255));
        body.append(bytes, 0, size);
        if (lacing.size() > 255)
            return false;
    }
    page.lacing = std::move(lacing);
    page.body = std::move(body);
    return true;
}

} // namespace telq::test
