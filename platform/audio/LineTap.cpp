/*
 * Keeps the latest stretch of a line's audio in a ring of whole frames and tells listeners when it
 * grows or the line is lost. Positions are absolute frame numbers counted by written_, and the
 * place in the ring is that number modulo capacity_. Audio and listeners are guarded by mutex_;
 * voice runs have a lock of their own.
 */
#include "platform/audio/LineTap.h"

#include <algorithm>
#include <cstring>

namespace telq::audio {

// Capacity is in frames: 8000 samples per second for 500 ms give 4000. The lower bounds of 1 keep
// the divisions and modulo operations from dividing by zero.
LineTap::LineTap(const WaveFormat& format, std::chrono::milliseconds length)
    : format_(format), length_(length), frameBytes_(std::max<std::size_t>(1, format.nBlockAlign)),
      capacity_(std::max<std::int64_t>(1, format.nSamplesPerSec * length.count() / 1000)),
      ring_(static_cast<std::size_t>(capacity_) * frameBytes_) {}

void LineTap::write(const std::uint8_t* data, std::size_t bytes) {
    std::lock_guard guard(mutex_);
    if (lost_)
        return;
    static const std::uint8_t zeros[256] = {};
    // Hands out the next n bytes and moves on. Null data stands for zero bytes: the pointer stays
    // null, so the same zeros serve again and again.
    auto take = [&](std::size_t n) {
        const std::uint8_t* p = data ? data : zeros;
        if (data)
            data += n;
        return p;
    };
    // Complete a frame left over from the last write.
    while (!partial_.empty() && bytes > 0) {
        partial_.push_back(*take(1));
        --bytes;
        if (partial_.size() == frameBytes_) {
            appendFrames(partial_.data(), 1);
            partial_.clear();
        }
    }
    // With 4-byte frames and 3 bytes left over, a write of 6 completes that frame with 1 byte,
    // stores one whole frame here and leaves 1 byte in partial_.
    while (bytes >= frameBytes_) {
        std::size_t frames = bytes / frameBytes_;
        if (!data)
            frames = std::min(frames, sizeof zeros / frameBytes_);
        frames = std::max<std::size_t>(1, frames);
        appendFrames(take(frames * frameBytes_), frames);
        bytes -= frames * frameBytes_;
    }
    while (bytes-- > 0)
        partial_.push_back(*take(1));
    for (Listener* l : listeners_)
        l->tapAdvanced();
}

void LineTap::appendFrames(const std::uint8_t* data, std::size_t frames) {
    const auto cap = static_cast<std::size_t>(capacity_);
    while (frames > 0) {
        const auto at = static_cast<std::size_t>(written_ % capacity_);
        // Stops at the end of the ring and continues at its start: with capacity 10 and written_
        // at 8, 5 frames go as 2 at index 8 and 3 at index 0.
        const std::size_t n = std::min(frames, cap - at);
        std::memcpy(ring_.data() + at * frameBytes_, data, n * frameBytes_);
        data += n * frameBytes_;
        frames -= n;
        written_ += static_cast<std::int64_t>(n);
    }
}

void LineTap::markLost() {
    std::lock_guard guard(mutex_);
    // The exchange lets only the first call through, so listeners hear of the loss once.
    if (lost_.exchange(true))
        return;
    for (Listener* l : listeners_)
        l->tapLost();
}

std::int64_t LineTap::oldestLocked() const {
    // 5000 frames written into a ring of 4000 leave frame 1000 as the oldest; until the ring has
    // filled it is 0.
    return std::max<std::int64_t>(0, written_ - capacity_);
}

// Checks no range: the caller must stay between oldestLocked() and written_, or it gets
// overwritten or unwritten frames.
void LineTap::copyLocked(std::int64_t from, std::uint8_t* out, std::int64_t frames) const {
    while (frames > 0) {
        const auto at = static_cast<std::size_t>(from % capacity_);
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(frames, capacity_ - static_cast<std::int64_t>(at)));
        std::memcpy(out, ring_.data() + at * frameBytes_, n * frameBytes_);
        out += n * frameBytes_;
        from += static_cast<std::int64_t>(n);
        frames -= static_cast<std::int64_t>(n);
    }
}

void LineTap::attachLocked(Listener* l) {
    listeners_.push_back(l);
}

void LineTap::detachLocked(Listener* l) {
    std::erase(listeners_, l);
}

void LineTap::noteVoiceRun(int channel, VoiceRun run) {
    if (channel < 0 || channel > 1 || run.first < 0 || run.second <= run.first)
        return;
    constexpr std::size_t kKeptRuns = 8192;
    std::lock_guard guard(runsMutex_);
    std::deque<VoiceRun>& runs = runs_[channel];
    // A run reported again with the same start is the same run grown longer: 100-200 then 100-260
    // leaves one entry. It never shrinks, and only the newest entry is compared.
    if (!runs.empty() && runs.back().first == run.first) {
        runs.back().second = std::max(runs.back().second, run.second);
        return;
    }
    runs.push_back(run);
    if (runs.size() > kKeptRuns)
        runs.pop_front();
}

std::vector<LineTap::VoiceRun> LineTap::voiceRuns(int channel, std::int64_t from,
                                                  std::int64_t to) const {
    std::vector<VoiceRun> out;
    if (channel < 0 || channel > 1)
        return out;
    std::lock_guard guard(runsMutex_);
    // Ends are exclusive, so run 100-200 is not returned for a query from 200. Overlapping runs
    // come back whole, not cut to the query.
    for (const VoiceRun& run : runs_[channel])
        if (run.second > from && run.first < to)
            out.push_back(run);
    return out;
}

} // namespace telq::audio
