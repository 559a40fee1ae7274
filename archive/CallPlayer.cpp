#include "archive/CallPlayer.h"

#include "platform/audio/PulseConnection.h"
#include "platform/audio/StreamSetup.h"

#include <sonic.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace telq::archive {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Enough that a late thread leaves no gap, short enough that pause and seek answer at once.
constexpr pa_usec_t kTargetLatency = 250 * PA_USEC_PER_MSEC;
constexpr auto kTick = 40ms;                  // how often the stream is fed while playing
constexpr auto kPositionEvery = 200ms;        // position events while playing
constexpr std::uint32_t kReadsPerSecond = 50; // the file is read 20 ms at a time
constexpr auto kLetGoAfter = 200ms;           // how long the player's end waits for its thread

// An open call, handed from open() to the player's thread, which alone reads its sound; what
// it is (rate, channels, length) is fixed at open and read by any thread.
struct Source {
    std::unique_ptr<CallAudio> audio;
    std::shared_ptr<Folder> folder; // the audio reads through it
    std::uint32_t rate = 8000;
    std::uint8_t channels = 1;
    std::uint64_t frames = 0;
    ~Source() { audio.reset(); } // before the folder it reads from
    std::int64_t durationMs() const { return static_cast<std::int64_t>(frames * 1000 / rate); }
};

std::uint64_t framesOf(std::int64_t ms, const Source& source) {
    const auto f = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) * source.rate / 1000;
    return std::min(f, source.frames);
}

std::int64_t msOf(std::uint64_t frames, const Source& source) {
    return static_cast<std::int64_t>(frames * 1000 / source.rate);
}

} // namespace

struct CallPlayer::State {
    explicit State(Events e) : events(std::move(e)) {}

    Events events;

    // What the callers ask for and the position they see, under `mutex`. The player's thread
    // takes it only briefly, never while holding the server connection's lock.
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    bool ended = false; // the thread is done
    bool dirty = false;
    std::uint64_t generation = 0; // counts open() and close()
    std::shared_ptr<Source> source;
    bool wantPlay = false;
    std::optional<std::uint64_t> seekFrame;
    bool speedChanged = false;
    double speed = 1.0;
    std::uint64_t position = 0; // frames

    std::thread thread;

    // The player's thread only.
    struct Playback {
        std::uint64_t generation = 0;
        std::shared_ptr<Source> source;
        std::unique_ptr<audio::PulseConnection> connection;
        std::atomic<bool> lost{false};
        pa_stream* stream = nullptr;
        sonicStream sonic = nullptr;
        double speed = 1.0;
        std::uint64_t startFrame = 0; // where this stream started in the file
        std::uint64_t readFrame = 0;  // the next frame to read from the file
        std::uint64_t audioFrame = 0; // where the sound's own position is
        std::uint64_t dataOut = 0;    // frames of sound (not padding) given to the stream
        bool flushed = false;         // the file's end went through sonic
        bool padded = false;
        std::vector<std::int16_t> out; // made, not yet written to the stream
        std::vector<std::int16_t> in;
        Clock::time_point lastPosition;
    } p;

    void run();
    void step(std::uint64_t gen, std::shared_ptr<Source> src, bool play,
              std::optional<std::uint64_t> seek, bool speedChange, double newSpeed);
    std::string start(double atSpeed);
    void stop();
    std::string pump();
    std::uint64_t playedOut(); // frames the stream has played of the sound given to it
    std::uint64_t heard();     // the frame of the file being heard now
    // Stores the position the stream reached unless a caller has moved it since.
    bool storePosition(std::uint64_t frame);
    void emitPosition(std::uint64_t frame) {
        if (events.position && !quitting())
            events.position(msOf(frame, *p.source));
    }
    void fail(const std::string& why);
    bool quitting() {
        std::lock_guard lock(mutex);
        return quit;
    }
};

void CallPlayer::State::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        const auto pause = p.stream ? std::chrono::duration_cast<std::chrono::milliseconds>(kTick)
                                    : std::chrono::milliseconds(std::chrono::hours(1));
        wake.wait_for(lock, pause, [this] { return quit || dirty; });
        if (quit)
            break;
        dirty = false;
        const std::uint64_t gen = generation;
        std::shared_ptr<Source> src = source;
        const bool play = wantPlay;
        std::optional<std::uint64_t> seek = std::exchange(seekFrame, std::nullopt);
        const bool speedChange = std::exchange(speedChanged, false);
        const double newSpeed = speed;
        lock.unlock();
        step(gen, std::move(src), play, seek, speedChange, newSpeed);
        lock.lock();
    }
    lock.unlock();
    stop();
    p.source.reset();
    p.connection.reset();
}

void CallPlayer::State::step(std::uint64_t gen, std::shared_ptr<Source> src, bool play,
                             std::optional<std::uint64_t> seek, bool speedChange, double newSpeed) {
    if (gen != p.generation) {
        stop();
        p.generation = gen;
        p.source = std::move(src);
    }
    if (!p.source)
        return;
    if (p.stream && (!play || seek || speedChange)) {
        const std::uint64_t at = heard();
        stop();
        if (!seek && storePosition(at))
            emitPosition(at);
    }
    if (seek)
        emitPosition(*seek);
    if (play && !p.stream) {
        if (std::string why = start(newSpeed); !why.empty()) {
            fail(why);
            return;
        }
        p.lastPosition = Clock::now();
    }
    if (!p.stream)
        return;
    if (std::string why = pump(); !why.empty()) {
        fail(why);
        return;
    }
    if (p.flushed && playedOut() >= p.dataOut) {
        // Everything was heard: the padding after it is not waited for.
        stop();
        {
            std::lock_guard lock(mutex);
            if (generation != p.generation || seekFrame || !wantPlay)
                return;
            wantPlay = false;
            position = p.source->frames;
        }
        emitPosition(p.source->frames);
        if (events.finished && !quitting())
            events.finished();
        return;
    }
    if (Clock::now() - p.lastPosition >= kPositionEvery) {
        p.lastPosition = Clock::now();
        const std::uint64_t at = heard();
        if (storePosition(at))
            emitPosition(at);
    }
}

bool CallPlayer::State::storePosition(std::uint64_t frame) {
    std::lock_guard lock(mutex);
    if (generation != p.generation || seekFrame)
        return false;
    position = frame;
    return true;
}

void CallPlayer::State::fail(const std::string& why) {
    const std::uint64_t at = p.stream ? heard() : 0;
    const bool hadStream = p.stream != nullptr;
    stop();
    if (p.lost) {
        p.connection.reset();
        p.lost = false;
    }
    {
        std::lock_guard lock(mutex);
        if (generation != p.generation)
            return;
        wantPlay = false;
        if (hadStream && !seekFrame)
            position = at;
    }
    if (events.failed && !quitting())
        events.failed(why);
}

namespace {

struct ServerInfo {
    std::string defaultSink;
    bool done = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* p) {
    auto* s = static_cast<ServerInfo*>(p);
    if (info && info->default_sink_name)
        s->defaultSink = info->default_sink_name;
    s->done = true;
}

void onStreamState(pa_stream*, void* connection) {
    static_cast<audio::PulseConnection*>(connection)->signal();
}

} // namespace

// Opens a stream on the server's default sink at the position the callers see.
std::string CallPlayer::State::start(double atSpeed) {
    if (p.connection && (p.lost || !p.connection->alive())) {
        p.connection.reset();
        p.lost = false;
    }
    if (!p.connection) {
        if (audio::PulseConnection::open(p.connection) != audio::kNoError)
            return "音声サーバーに接続できません。";
        p.connection->setLostHandler([this] { p.lost = true; });
    }
    const Source& src = *p.source;
    {
        std::lock_guard lock(mutex);
        p.startFrame = position;
    }
    audio::PulseConnection& c = *p.connection;
    pa_sample_spec spec{PA_SAMPLE_S16NE, src.rate, src.channels};
    {
        audio::PulseConnection::Lock lock(c);
        ServerInfo info;
        if (!c.waitOperation(pa_context_get_server_info(c.context(), &onServerInfo, &info)) ||
            info.defaultSink.empty())
            return "既定の出力がありません。";
        // The desktop's own output, named: a stream restored by name could be sent elsewhere.
        p.stream = pa_stream_new(c.context(), "TEL-Q call", &spec, nullptr);
        if (!p.stream)
            return "再生を始められません。";
        pa_stream_set_state_callback(p.stream, &onStreamState, &c);
        pa_buffer_attr attr{};
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
        // DONT_MOVE: when the output goes, playing stops rather than moving to another device,
        // which could be the adapter's line.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
            PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(p.stream, info.defaultSink.c_str(), &attr, flags, nullptr,
                                       nullptr) < 0 ||
            !audio::detail::waitStreamReady(c, p.stream)) {
            pa_stream_set_state_callback(p.stream, nullptr, nullptr);
            pa_stream_disconnect(p.stream);
            pa_stream_unref(p.stream);
            p.stream = nullptr;
            return "既定の出力 " + info.defaultSink + " で再生できません。";
        }
    }
    p.sonic = sonicCreateStream(static_cast<int>(src.rate), src.channels);
    if (!p.sonic) {
        stop();
        return "再生を始められません。";
    }
    sonicSetSpeed(p.sonic, static_cast<float>(atSpeed));
    p.speed = atSpeed;
    p.readFrame = p.startFrame;
    p.audioFrame = ~std::uint64_t{0};
    p.dataOut = 0;
    p.flushed = p.padded = false;
    p.out.clear();
    return {};
}

void CallPlayer::State::stop() {
    if (p.stream) {
        audio::PulseConnection::Lock lock(*p.connection);
        pa_stream_set_state_callback(p.stream, nullptr, nullptr);
        pa_stream_disconnect(p.stream);
        pa_stream_unref(p.stream);
        p.stream = nullptr;
    }
    if (p.sonic) {
        sonicDestroyStream(p.sonic);
        p.sonic = nullptr;
    }
    p.out.clear();
}

// Keeps the stream filled: file → 16-bit → sonic → stream. Empty, or why playing stopped.
std::string CallPlayer::State::pump() {
    audio::PulseConnection& c = *p.connection;
    std::size_t writable = 0;
    {
        audio::PulseConnection::Lock lock(c);
        if (p.lost || pa_stream_get_state(p.stream) != PA_STREAM_READY)
            return "既定の出力が使えなくなりました。";
        writable = pa_stream_writable_size(p.stream);
        if (writable == static_cast<std::size_t>(-1))
            return "既定の出力が使えなくなりました。";
    }
    Source& src = *p.source;
    const std::size_t channels = src.channels;
    const std::size_t want = writable / sizeof(std::int16_t);
    auto takeFromSonic = [&] {
        for (;;) {
            const int ready = sonicSamplesAvailable(p.sonic);
            if (ready <= 0)
                break;
            const std::size_t at = p.out.size();
            p.out.resize(at + static_cast<std::size_t>(ready) * channels);
            const int got = sonicReadShortFromStream(p.sonic, p.out.data() + at, ready);
            p.out.resize(at + static_cast<std::size_t>(std::max(got, 0)) * channels);
            p.dataOut += static_cast<std::uint64_t>(std::max(got, 0));
            if (got <= 0)
                break;
        }
    };
    while (p.out.size() < want) {
        if (p.readFrame < src.frames && !p.flushed) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                std::max<std::uint32_t>(src.rate / kReadsPerSecond, 1), src.frames - p.readFrame));
            p.in.resize(n * channels);
            if (p.audioFrame != p.readFrame && !src.audio->seek(p.readFrame))
                return src.audio->error();
            const std::int64_t got = src.audio->read(p.in.data(), n);
            if (got < 0) {
                p.audioFrame = ~std::uint64_t{0}; // where it stands is not known
                return src.audio->error();
            }
            const auto frames = static_cast<std::size_t>(got);
            if (frames == 0) {
                // The file ended early (cut off since it was opened): play what was read.
                p.readFrame = src.frames;
                continue;
            }
            if (!sonicWriteShortToStream(p.sonic, p.in.data(), static_cast<int>(frames)))
                return "再生を続けられません。";
            p.readFrame += frames;
            p.audioFrame = p.readFrame;
            takeFromSonic();
        } else if (!p.flushed) {
            sonicFlushStream(p.sonic);
            takeFromSonic();
            p.flushed = true;
        } else if (!p.padded) {
            // Silence after the end, so that the server plays the last of the sound out.
            const std::size_t pad =
                pa_usec_to_bytes(kTargetLatency, pa_stream_get_sample_spec(p.stream)) /
                sizeof(std::int16_t);
            p.out.insert(p.out.end(), pad, 0);
            p.padded = true;
        } else {
            break;
        }
    }
    const std::size_t n = std::min(want, p.out.size());
    if (n == 0)
        return {};
    audio::PulseConnection::Lock lock(c);
    if (pa_stream_write(p.stream, p.out.data(), n * sizeof(std::int16_t), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0)
        return "既定の出力が使えなくなりました。";
    p.out.erase(p.out.begin(), p.out.begin() + static_cast<std::ptrdiff_t>(n));
    // A short file may never fill the server's pre-buffer: start it anyway.
    if (p.padded && p.out.empty())
        if (pa_operation* op = pa_stream_trigger(p.stream, nullptr, nullptr))
            pa_operation_unref(op);
    return {};
}

std::uint64_t CallPlayer::State::playedOut() {
    pa_usec_t usec = 0;
    {
        audio::PulseConnection::Lock lock(*p.connection);
        if (pa_stream_get_time(p.stream, &usec) < 0)
            usec = 0;
    }
    return std::min<std::uint64_t>(usec * p.source->rate / PA_USEC_PER_SEC, p.dataOut);
}

// Sonic's output stands for its input at `speed` frames each (to within its few milliseconds).
std::uint64_t CallPlayer::State::heard() {
    const std::uint64_t played = playedOut();
    const auto frame = p.startFrame + static_cast<std::uint64_t>(
                                          std::llround(static_cast<double>(played) * p.speed));
    return std::min(frame, p.readFrame);
}

CallPlayer::CallPlayer(Events events) : state_(std::make_shared<State>(std::move(events))) {
    state_->thread = std::thread([s = state_] {
        s->run();
        std::lock_guard lock(s->mutex);
        s->ended = true;
        s->wake.notify_all();
    });
}

CallPlayer::~CallPlayer() {
    std::unique_lock lock(state_->mutex);
    state_->quit = true;
    state_->wake.notify_all();
    // A thread held up by a folder that does not answer is left to end on its own.
    if (state_->wake.wait_for(lock, kLetGoAfter, [this] { return state_->ended; })) {
        lock.unlock();
        state_->thread.join();
    } else {
        lock.unlock();
        state_->thread.detach();
    }
}

std::string CallPlayer::open(const std::string& wavPath) {
    const std::size_t slash = wavPath.rfind('/');
    auto folder = std::make_shared<LocalFolder>(
        slash == std::string::npos ? std::string(".") : wavPath.substr(0, slash));
    const std::string name = slash == std::string::npos ? wavPath : wavPath.substr(slash + 1);
    std::string error;
    std::unique_ptr<CallAudio> audio = openCallAudio(*folder, name, error);
    if (!audio) {
        close();
        return error;
    }
    open(std::move(audio), std::move(folder));
    return {};
}

void CallPlayer::open(std::unique_ptr<CallAudio> audio, std::shared_ptr<Folder> folder) {
    close();
    if (!audio || audio->rate() <= 0 || audio->channels() < 1 || audio->channels() > 8)
        return;
    auto src = std::make_shared<Source>();
    src->rate = static_cast<std::uint32_t>(audio->rate());
    src->channels = static_cast<std::uint8_t>(audio->channels());
    src->frames = audio->frames();
    src->audio = std::move(audio);
    src->folder = std::move(folder);
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        state_->source = std::move(src);
        state_->dirty = true;
    }
    state_->wake.notify_all();
}

void CallPlayer::close() {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->source)
            return;
        ++state_->generation;
        state_->source.reset();
        state_->wantPlay = false;
        state_->seekFrame.reset();
        state_->position = 0;
        state_->dirty = true;
    }
    state_->wake.notify_all();
}

void CallPlayer::play() {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->source || state_->wantPlay)
            return;
        if (state_->position >= state_->source->frames)
            state_->position = 0;
        state_->wantPlay = true;
        state_->dirty = true;
    }
    state_->wake.notify_all();
}

void CallPlayer::pause() {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->wantPlay)
            return;
        state_->wantPlay = false;
        state_->dirty = true;
    }
    state_->wake.notify_all();
}

void CallPlayer::seek(std::int64_t ms) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->source)
            return;
        state_->position = framesOf(ms, *state_->source);
        state_->seekFrame = state_->position;
        state_->dirty = true;
    }
    state_->wake.notify_all();
}

void CallPlayer::setSpeed(double speed) {
    if (!std::isfinite(speed))
        return;
    {
        std::lock_guard lock(state_->mutex);
        speed = std::clamp(speed, 0.5, 3.0);
        if (speed == state_->speed)
            return;
        state_->speed = speed;
        state_->speedChanged = true;
        state_->dirty = true;
    }
    state_->wake.notify_all();
}

bool CallPlayer::playing() const {
    std::lock_guard lock(state_->mutex);
    return state_->wantPlay;
}

double CallPlayer::speed() const {
    std::lock_guard lock(state_->mutex);
    return state_->speed;
}

std::int64_t CallPlayer::positionMs() const {
    std::lock_guard lock(state_->mutex);
    return state_->source ? msOf(state_->position, *state_->source) : 0;
}

std::int64_t CallPlayer::durationMs() const {
    std::lock_guard lock(state_->mutex);
    return state_->source ? state_->source->durationMs() : 0;
}

} // namespace telq::archive
