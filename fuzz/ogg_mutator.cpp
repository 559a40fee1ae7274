// libFuzzer's custom mutation for Ogg files. A byte changed at random lands in a page whose CRC
// then fails, and the reader drops that page before anything of ours sees it: plain fuzzing never
// gets past the checksums. Here the input is taken apart into pages, a page's fields (position,
// flags, serial, sequence) or its packets (bytes, dropped, doubled; the Opus head's fields) are
// changed, pages are dropped, doubled or swapped, and every page gets its checksum again.
// Now and then the bytes are left to libFuzzer's own mutations as they are, and cut short.
#include "support/OggPages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using telq::test::OggPage;
using Rng = std::minstd_rand;
using Pieces = std::vector<std::pair<std::string, bool>>;

std::size_t pick(Rng& r, std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(r);
}

// `bytes` through libFuzzer's own mutations, growing to at most `most` bytes.
std::string mutateBytes(std::string bytes, std::size_t most) {
    const std::size_t size = bytes.size();
    bytes.resize(std::max(size, most));
    bytes.resize(
        LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(bytes.data()), size, bytes.size()));
    return bytes;
}

// A position near the page's own, its neighbours', or one that no encoder writes (wrapping
// round, as the field's 64 bits do).
std::int64_t someGranule(Rng& r, const std::vector<OggPage>& pages, std::size_t i) {
    const auto g = static_cast<std::uint64_t>(pages[i].granule);
    const auto plus = [&](std::uint64_t d) { return static_cast<std::int64_t>(g + d); };
    constexpr std::uint64_t kHalfSecond = 24000; // positions count 48 kHz samples
    switch (pick(r, 9)) {
    case 0:
        return plus(1 + pick(r, 960));
    case 1:
        return plus(0 - 1 - pick(r, 960));
    case 2:
        return plus(kHalfSecond * (1 + pick(r, 4)));
    case 3:
        return plus(0 - kHalfSecond * (1 + pick(r, 4)));
    case 4:
        return i > 0 ? pages[i - 1].granule : 0;
    case 5:
        return i + 1 < pages.size() ? pages[i + 1].granule : plus(g);
    case 6:
        return -1; // no position on this page
    case 7: {
        const std::int64_t odd[] = {0,
                                    1,
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min(),
                                    std::int64_t{1} << 40,
                                    0xffffffffLL};
        return odd[pick(r, std::size(odd))];
    }
    default:
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(r()) << 33 ^ r());
    }
}

Pieces piecesFor(const OggPage& page) {
    Pieces parts;
    for (const telq::test::OggPiece& p : telq::test::piecesOf(page))
        parts.emplace_back(page.body.substr(p.offset, p.size), p.ends);
    return parts;
}

// One of the Opus head's fields: channels, pre-skip, rate, gain, mapping family, streams,
// coupled streams, the mapping table.
bool changeOpusHead(std::string& head, Rng& r) {
    if (head.size() < 19 || head.compare(0, 8, "OpusHead") != 0)
        return false;
    const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            head[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
    };
    switch (pick(r, 7)) {
    case 0: {
        const std::uint8_t channels[] = {0, 1, 2, 3, 8, 255};
        head[9] = static_cast<char>(channels[pick(r, std::size(channels))]);
        return true;
    }
    case 1:
        put(10, static_cast<std::uint32_t>(pick(r, 2) ? pick(r, 65536) : 312 + pick(r, 64)), 2);
        return true;
    case 2: {
        const std::uint32_t rates[] = {0, 8000, 12000, 16000, 44100, 48000, 0xffffffffu};
        put(12, rates[pick(r, std::size(rates))], 4);
        return true;
    }
    case 3:
        put(16, static_cast<std::uint32_t>(pick(r, 65536)), 2);
        return true;
    case 4: {
        const std::uint8_t families[] = {0, 1, 2, 255};
        head[18] = static_cast<char>(families[pick(r, std::size(families))]);
        return true;
    }
    case 5:
        if (head.size() < 21)
            head.resize(21);
        head[19 + pick(r, 2)] = static_cast<char>(pick(r, 4));
        return true;
    default:
        if (pick(r, 2) && head.size() > 19)
            head.resize(19 + pick(r, head.size() - 19));
        else
            head.push_back(static_cast<char>(pick(r, 256)));
        return true;
    }
}

bool mutatePages(std::vector<OggPage>& pages, Rng& r) {
    if (pages.empty())
        return false;
    const std::size_t i = pick(r, pages.size());
    OggPage& page = pages[i];
    Pieces parts = piecesFor(page);
    const std::size_t k = pick(r, parts.size());
    switch (pick(r, 13)) {
    case 0:
        page.granule = someGranule(r, pages, i);
        return true;
    case 1: // the last page's position: where a reader takes the length from
        pages.back().granule = someGranule(r, pages, pages.size() - 1);
        return true;
    case 2:
        page.flags ^= static_cast<std::uint8_t>(1u << pick(r, 3));
        return true;
    case 3: // the end mark moved to another page
        for (OggPage& p : pages)
            p.flags &= static_cast<std::uint8_t>(~OggPage::kLast);
        page.flags |= OggPage::kLast;
        return true;
    case 4:
        page.serial =
            pick(r, 2) ? pages[(i + 1) % pages.size()].serial + 1 : static_cast<std::uint32_t>(r());
        return true;
    case 5:
        page.sequence += pick(r, 2) ? 1u : static_cast<std::uint32_t>(r());
        return true;
    case 6: // a packet's bytes
        if (parts.empty())
            return false;
        parts[k].first = mutateBytes(parts[k].first,
                                     std::min<std::size_t>(2 * parts[k].first.size() + 16, 8000));
        return telq::test::setPieces(page, parts);
    case 7: // a packet dropped, or all of the page's
        if (parts.empty())
            return false;
        if (pick(r, 2))
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
        else
            parts.clear();
        return telq::test::setPieces(page, parts);
    case 8: // a packet twice
        if (parts.empty())
            return false;
        parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(k), parts[k]);
        return telq::test::setPieces(page, parts);
    case 9: {
        Pieces head = piecesFor(pages.front());
        if (head.empty() || !changeOpusHead(head.front().first, r))
            return false;
        return telq::test::setPieces(pages.front(), head);
    }
    case 10:
        if (pages.size() < 2)
            return false;
        pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    case 11:
        pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(i), page);
        return true;
    default:
        if (i + 1 >= pages.size())
            return false;
        std::swap(pages[i], pages[i + 1]);
        return true;
    }
}

std::size_t give(const std::string& bytes, std::uint8_t* out, std::size_t maxSize) {
    const std::size_t n = std::min(bytes.size(), maxSize);
    std::memcpy(out, bytes.data(), n);
    return n;
}

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    Rng r(seed);
    std::string rest;
    std::vector<OggPage> pages = telq::test::splitOggPages(
        std::string_view(reinterpret_cast<const char*>(data), size), &rest);
    if (pages.empty() || pick(r, 16) == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    bool changed = false;
    for (std::size_t rounds = 1 + pick(r, 3); rounds > 0; --rounds)
        changed |= mutatePages(pages, r);
    std::string out = telq::test::joinOggPages(pages) + rest;
    if (!changed || pick(r, 16) == 0)
        out.resize(pick(r, out.size() + 1)); // cut short: a torn last page
    if (out.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    return give(out, data, maxSize);
}

// The start of one file's pages followed by the end of another's, as one stream.
extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t* data1, std::size_t size1,
                                                 const std::uint8_t* data2, std::size_t size2,
                                                 std::uint8_t* out, std::size_t maxOutSize,
                                                 unsigned int seed) {
    Rng r(seed);
    std::vector<OggPage> a =
        telq::test::splitOggPages(std::string_view(reinterpret_cast<const char*>(data1), size1));
    std::vector<OggPage> b =
        telq::test::splitOggPages(std::string_view(reinterpret_cast<const char*>(data2), size2));
    if (a.empty() || b.empty())
        return 0;
    a.resize(1 + pick(r, a.size()));
    const std::size_t from = pick(r, b.size());
    std::uint32_t sequence = a.back().sequence;
    for (std::size_t j = from; j < b.size(); ++j) {
        OggPage page = b[j];
        page.serial = a.front().serial;
        page.sequence = ++sequence;
        a.push_back(std::move(page));
    }
    return give(telq::test::joinOggPages(a), out, maxOutSize);
}
