#pragma once
// Plays a recorded call on the desktop's own speakers (the default output, never the adapter),
// with pause, seek and a speed of 1.0 to 2.0 that keeps the voices' pitch. The sound is played
// from a thread of the player's own; the events come from that thread. Every call returns at once
// (open() reads the file's header): the server is reached from the player's thread, and a failure
// there comes as failed(), as does a call's folder that stops answering while it plays. Not to be
// destroyed from inside an event; destroyed while its thread waits on such a folder, it does not
// wait for it beyond a moment, and the thread sends no event after.
#include "archive/CallAudio.h"
#include "archive/Folder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace telq::archive {

class CallPlayer {
public:
    struct Events {
        std::function<void(std::int64_t positionMs)> position; // a few times a second
        std::function<void()> finished;                        // the end was played
        std::function<void(const std::string& why)> failed;    // the output went or refused
    };

    explicit CallPlayer(Events events);
    ~CallPlayer(); // stops and closes
    CallPlayer(const CallPlayer&) = delete;
    CallPlayer& operator=(const CallPlayer&) = delete;

    // Opens a WAV (a recording's format, or any PCM WAV); empty, or why it cannot be played.
    // Opening closes the file opened before.
    std::string open(const std::string& wavPath);
    // A call's sound opened through its folder (a share's is opened away from the window's
    // thread); from now on read from the player's thread only, with `folder` kept while it is.
    void open(std::unique_ptr<CallAudio> audio, std::shared_ptr<Folder> folder);
    void close();

    void play(); // from the position; at the end, from the start
    void pause();
    void seek(std::int64_t ms); // clamped to the file; playing goes on from there
    // 1.0, 1.25, 1.5 or 2.0 (any value in [0.5, 3.0] is taken); the pitch stays.
    void setSpeed(double speed);

    bool playing() const;
    double speed() const;
    std::int64_t positionMs() const; // in the file's time, whatever the speed
    std::int64_t durationMs() const;

private:
    struct State;
    std::shared_ptr<State> state_; // shared with its thread, which may outlive the player
};

} // namespace telq::archive
