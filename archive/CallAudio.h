#pragma once
// The sound of a call as 16-bit frames, whatever it is kept as (WAV, Ogg Opus, FLAC) and wherever
// it lies (a local folder or a share): the calls window's player and picture, the player window
// and the web archive read calls through it. A share is read part by part, never whole.
#include "archive/Folder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telq::archive {

enum class CallFormat { Wav, Opus, Flac };

// By the name's extension (".wav", ".opus", ".flac", any case); nullopt for anything else.
std::optional<CallFormat> callFormatOf(std::string_view fileName);

class CallAudio {
public:
    virtual ~CallAudio() = default;
    virtual int channels() const = 0;         // 1 or 2 (far, near)
    virtual int rate() const = 0;             // frames per second
    virtual std::uint64_t frames() const = 0; // whole frames the call holds, known at open
    // Up to `count` interleaved frames from the position into `out`; fewer only at the end (0
    // there); -1 on a failure, with error().
    virtual std::int64_t read(std::int16_t* out, std::size_t count) = 0;
    // To `frame` (clamped to the end); false on a failure, with error().
    virtual bool seek(std::uint64_t frame) = 0;
    virtual const std::string& error() const = 0;
    std::int64_t durationMs() const {
        return rate() > 0 ? static_cast<std::int64_t>(frames() * 1000 / rate()) : 0;
    }
};

// `name` in `folder`, by its format; null with `error` when it cannot be read as a call. The
// folder must outlive the result and is used from the reading thread only.
std::unique_ptr<CallAudio> openCallAudio(Folder& folder, const std::string& name,
                                         std::string& error);

// The sound from its position to the end as a 16-bit PCM WAV at `path` (written beside it under
// another name, then renamed over it), for what plays local WAVs only: the player window, through
// the line. False with `error`, and nothing left at `path`'s side.
bool writePcmWav(CallAudio& audio, const std::string& path, std::string& error);

} // namespace telq::archive
