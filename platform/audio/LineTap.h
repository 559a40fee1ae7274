#pragma once
// One capture stream's audio, kept as the last few seconds in a ring and counted in sample frames
// from the stream's first frame. The stream's owner writes into it; readers (a capture opened on
// the tap) take the frames from any position still held and then follow it live, so everything
// that listens to the line hears the same samples at the same positions.
#include "platform/audio/Wave.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace telq::audio {

class LineTap {
public:
    // Told under the tap's lock, on the writer's thread.
    class Listener {
    public:
        virtual void tapAdvanced() = 0;
        virtual void tapLost() = 0;

    protected:
        ~Listener() = default;
    };

    LineTap(const WaveFormat& format, std::chrono::milliseconds length);
    LineTap(const LineTap&) = delete;
    LineTap& operator=(const LineTap&) = delete;

    const WaveFormat& format() const { return format_; }
    std::int64_t capacityFrames() const { return capacity_; }
    std::chrono::milliseconds length() const { return length_; }

    // Writer side. `data` null: the bytes are a hole in the stream, kept as silence. A trailing
    // partial frame waits for the next write.
    void write(const std::uint8_t* data, std::size_t bytes);
    // The stream has failed (the device went): readers are told once; nothing more comes.
    void markLost();

    // The voice detector's marks, in frames of this tap: the first voiced frame of the latest
    // voice start, and the end of the last voiced frame on any channel. -1 while unknown.
    void setVoiceOnset(std::int64_t frame) { voiceOnset_ = frame; }
    void setLastVoiceEnd(std::int64_t frame) { lastVoiceEnd_ = frame; }
    std::int64_t voiceOnset() const { return voiceOnset_; }
    std::int64_t lastVoiceEnd() const { return lastVoiceEnd_; }
    // Where an exchange tone (dial, ringback, busy) was last heard on either channel; -1 while
    // none has been. A recording whose tail after the last voice holds one ends at that voice.
    void setLastToneEnd(std::int64_t frame) { lastToneEnd_ = frame; }
    std::int64_t lastToneEnd() const { return lastToneEnd_; }

    // Each channel's runs of speech as the detector saw them, [start, end) in frames (0 the far
    // party, 1 the near one). The writer notes a run again as it grows; the latest few thousand
    // runs are kept, however old, so that a long recording still finds its first ones.
    using VoiceRun = std::pair<std::int64_t, std::int64_t>;
    void noteVoiceRun(int channel, VoiceRun run);
    // The runs of the channel that overlap [from, to).
    std::vector<VoiceRun> voiceRuns(int channel, std::int64_t from, std::int64_t to) const;

    // Reader side; all under lock() except position() and lost().
    std::mutex& lock() { return mutex_; }
    std::int64_t position() const { return written_; } // frames written so far
    bool lost() const { return lost_; }
    std::int64_t oldestLocked() const; // the first frame still held
    // Copies `frames` frames from `from` (oldestLocked() <= from, from + frames <= position()).
    void copyLocked(std::int64_t from, std::uint8_t* out, std::int64_t frames) const;
    void attachLocked(Listener* l);
    void detachLocked(Listener* l);

private:
    void appendFrames(const std::uint8_t* data, std::size_t frames);

    WaveFormat format_;
    std::chrono::milliseconds length_;
    std::size_t frameBytes_;
    std::int64_t capacity_;
    std::vector<std::uint8_t> ring_;
    std::vector<std::uint8_t> partial_; // bytes of a frame not yet whole
    mutable std::mutex mutex_;
    std::vector<Listener*> listeners_;
    std::atomic<std::int64_t> written_{0};
    std::atomic<bool> lost_{false};
    std::atomic<std::int64_t> voiceOnset_{-1};
    std::atomic<std::int64_t> lastVoiceEnd_{-1};
    std::atomic<std::int64_t> lastToneEnd_{-1};
    mutable std::mutex runsMutex_;
    std::deque<VoiceRun> runs_[2];
};

} // namespace telq::audio
