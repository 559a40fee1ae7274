/*
 * Drives an audio adapter through the PulseAudio client library. Init connects, finds the
 * adapter's source and sink by a piece of their descriptions, and has to succeed before the device
 * volume, removal and voice calls will work; UnInit or the destructor ends the session. A request
 * to the server passes a small result struct to a callback on the loop thread, which fills it and
 * signals, while the caller waits with the loop lock until the answer or the timeout. Captured
 * audio flows the other way, through the tap and the detector, and changes of voice leave as posts
 * to the sink.
 */
#include "telqlib/PulseTelqLib.h"

#include "core/Encoding.h"
#include "platform/audio/LineTap.h"
#include "platform/audio/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

namespace telq::telqlib {

namespace {

// What the server tells about one of the adapter's devices.
struct DeviceInfo {
    bool found = false;
    std::string name;
    std::uint32_t index = PA_INVALID_INDEX;
    pa_channel_map map{};
    pa_cvolume volume{};
};

// Finds the first device (not a monitor) whose description contains `mark`.
struct DeviceSearch {
    pa_threaded_mainloop* loop;
    std::string mark;
    DeviceInfo result;

    // Keeps the first match only, so the order of the server's list decides between two devices
    // with the same text. The name is copied into a string because the server's info is valid only
    // during the callback.
    void consider(const char* name, const char* description, std::uint32_t index,
                  const pa_channel_map& map, const pa_cvolume& volume) {
        if (result.found || !description ||
            std::string_view(description).find(mark) == std::string_view::npos) {
            return;
        }
        result = {true, name ? name : "", index, map, volume};
    }
};

// Runs once per source and a last time with `eol` set and no info. A sink's monitor usually
// carries the sink's description within its own, so without the monitor test the mark could match
// it too.
void sourceFound(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* search = static_cast<DeviceSearch*>(userdata);
    if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX) {
        search->consider(info->name, info->description, info->index, info->channel_map,
                         info->volume);
    }
    // Signalled on every call: the waiting thread tests the operation's state itself, so an early
    // wake-up only costs it another look.
    pa_threaded_mainloop_signal(search->loop, 0);
}

void sinkFound(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* search = static_cast<DeviceSearch*>(userdata);
    if (eol == 0 && info) {
        search->consider(info->name, info->description, info->index, info->channel_map,
                         info->volume);
    }
    pa_threaded_mainloop_signal(search->loop, 0);
}

// Same, for one device by index: any answer with an info counts.
void sourceByIndex(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* search = static_cast<DeviceSearch*>(userdata);
    if (eol == 0 && info) {
        search->result = {true, info->name, info->index, info->channel_map, info->volume};
    }
    pa_threaded_mainloop_signal(search->loop, 0);
}

void sinkByIndex(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* search = static_cast<DeviceSearch*>(userdata);
    if (eol == 0 && info) {
        search->result = {true, info->name, info->index, info->channel_map, info->volume};
    }
    pa_threaded_mainloop_signal(search->loop, 0);
}

// The server's own name: PulseAudio calls itself "pulseaudio", pipewire-pulse
// "PulseAudio (on PipeWire 1.2.7)".
struct ServerName {
    pa_threaded_mainloop* loop;
    std::string name;
};

// Shortens the two known forms, so "PulseAudio (on PipeWire 1.2.7)" becomes "PipeWire"; another
// server's name is kept as it is, and without one `name` stays empty.
void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* found = static_cast<ServerName*>(userdata);
    if (info && info->server_name) {
        const std::string name = info->server_name;
        if (name.find("PipeWire") != std::string::npos)
            found->name = "PipeWire";
        else if (name == "pulseaudio")
            found->name = "PulseAudio";
        else
            found->name = name;
    }
    pa_threaded_mainloop_signal(found->loop, 0);
}

struct Outcome {
    pa_threaded_mainloop* loop;
    bool success = false;
};

// An operation counts as done even when the server refused the request, so the verdict has to be
// carried back separately.
void succeeded(pa_context*, int success, void* userdata) {
    auto* outcome = static_cast<Outcome*>(userdata);
    outcome->success = success != 0;
    pa_threaded_mainloop_signal(outcome->loop, 0);
}

// PulseAudio's volume scale is cubic, not linear: a gain of 1.0 gives PA_VOLUME_NORM (65536), and
// 0.125 gives half of that, 32768.
pa_volume_t volumeFor(double gain) {
    return std::min<pa_volume_t>(pa_sw_volume_from_linear(gain), PA_VOLUME_MAX);
}

// The volume at the left (receive) and right (send) positions; a device without them reads its
// first and last channel.
std::pair<pa_volume_t, pa_volume_t> sides(const pa_cvolume& volume, const pa_channel_map& map) {
    if (pa_channel_map_has_position(&map, PA_CHANNEL_POSITION_FRONT_LEFT) &&
        pa_channel_map_has_position(&map, PA_CHANNEL_POSITION_FRONT_RIGHT)) {
        return {pa_cvolume_get_position(&volume, &map, PA_CHANNEL_POSITION_FRONT_LEFT),
                pa_cvolume_get_position(&volume, &map, PA_CHANNEL_POSITION_FRONT_RIGHT)};
    }
    // On a device with one channel both sides read the same value.
    return {volume.values[0], volume.values[volume.channels - 1]};
}

// Works on its own copy, so the caller's volume stays as it was. When the map has both front
// positions, channels at other positions keep their levels.
pa_cvolume withSides(pa_cvolume volume, const pa_channel_map& map, pa_volume_t left,
                     pa_volume_t right) {
    if (pa_channel_map_has_position(&map, PA_CHANNEL_POSITION_FRONT_LEFT) &&
        pa_channel_map_has_position(&map, PA_CHANNEL_POSITION_FRONT_RIGHT)) {
        pa_cvolume_set_position(&volume, &map, PA_CHANNEL_POSITION_FRONT_LEFT, left);
        pa_cvolume_set_position(&volume, &map, PA_CHANNEL_POSITION_FRONT_RIGHT, right);
        return volume;
    }
    for (std::uint8_t c = 0; c < volume.channels; ++c) {
        // The last channel takes the send level and those before it the receive level: of four
        // channels, 0 to 2 get `left` and 3 gets `right`. With a single channel, `c > 0` fails and
        // it gets `left`.
        volume.values[c] = c + 1 == volume.channels && c > 0 ? right : left;
    }
    return volume;
}

// Rounds first and clamps after, so a volume set elsewhere above the top of the scale reads as
// kMaxLevel.
std::int32_t nearestLevel(double level) {
    return static_cast<std::int32_t>(std::clamp(std::lround(level), 0L, long{kMaxLevel}));
}

} // namespace

// `loop` doubles as the sign of an open session: public methods test it before locking, since
// without it there is no lock to take. State shared with the loop thread is guarded by the loop
// lock; the atomics can be read without it.
struct PulseTelqLib::Impl {
    explicit Impl(PulseTelqLibOptions o) : options(std::move(o)) {}

    PulseTelqLibOptions options;
    // The connection every client of the project makes the same way; loop and context are its
    // own, named here for the calls below.
    std::unique_ptr<audio::PulseConnection> connection;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Holds one reference, released by dropStream(); non-null also means that VoiceDetect has
    // already set up the detector and the tap.
    pa_stream* stream = nullptr;

    // Set by Init, read on the loop thread under the loop lock.
    NotificationSink* sink = nullptr;
    std::uint32_t threadId = 0;
    std::uint32_t message = 0;
    // Both are filled by Init. Later only their volumes are updated, so index and channel map stay
    // those of the devices found then.
    DeviceInfo source;
    DeviceInfo playback;

    // Levels last set (or read), per device; `has*` false until then.
    VolumeBlock rec;
    VolumeBlock devPlay;
    bool hasRec = false;
    bool hasDevPlay = false;
    // Neither Init nor UnInit resets this, so the levels carry over from one session to the next.
    VolumeBlock appPlay{kNominalAppPlayLevel, kNominalAppPlayLevel, kNominalAppPlayLevel, 0};
    std::atomic<std::int32_t> recvLine{0};

    // Loop-thread state, under the loop lock.
    bool open = false;
    // Silences post() during teardown.
    bool closing = false;
    bool watchingRemoval = false;
    // Limits the removal notice to one per Init, whichever of the possible causes comes first.
    bool removalPosted = false;
    std::unique_ptr<VoiceDetector> detector;
    std::shared_ptr<audio::LineTap> tap; // replaced with each new stream
    std::vector<VoiceDetector::Change> changes;
    // 1 after voice was announced, 0 otherwise.
    std::atomic<std::int32_t> voiceState{0};
    std::atomic<LineTone> tones[VoiceDetector::kChannels] = {LineTone::None, LineTone::None};
    // Where each channel's last run of speech ended (the detector's frames, loop thread), and
    // when that was by the system clock (read from any thread).
    std::int64_t lastRunEnd[VoiceDetector::kChannels] = {-1, -1};
    std::atomic<std::int64_t> lastVoiceMs[VoiceDetector::kChannels] = {-1, -1};
    // Separate from the loop lock, so the name can be read when there is no loop.
    std::mutex serverMutex;
    std::string serverName; // under serverMutex

    // Holds the loop lock for a scope, which keeps the loop thread's callbacks from running
    // meanwhile. Not for use on the loop thread itself: libpulse forbids taking the lock there.
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* l) : loop_(l) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Waits (loop lock held) until `done` or the server timeout; a timer wakes the wait so that
    // a server that never answers cannot hold us.
    bool waitUntil(const std::function<bool()>& done) {
        if (done()) {
            return true;
        }
        // Covers the whole wait, so that the reply is read at once and not held back by
        // `readInterval`.
        const audio::PulseConnection::Awaiting awaiting(*connection);
        const auto deadline = std::chrono::steady_clock::now() + options.serverTimeout;
        const auto usec = static_cast<pa_usec_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(options.serverTimeout).count());
        // pa_threaded_mainloop_wait has no timeout of its own, so this timer does nothing but
        // signal; the loop below then sees that the deadline has passed.
        pa_time_event* timer = pa_context_rttime_new(
            context, pa_rtclock_now() + usec,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* l) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            },
            loop);
        // The wait gives up the loop lock while it sleeps, so callbacks run and shared state can
        // change across this call. Any callback may signal, hence the fresh test each time round.
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pa_threaded_mainloop_wait(loop);
        }
        if (timer) {
            connection->api()->time_free(timer);
        }
        // Asked once more, so an answer that came in with the last wake-up counts even past the
        // deadline.
        return done();
    }

    // Runs one operation to its end (loop lock held); cancelled when the server takes too long.
    bool complete(pa_operation* operation) {
        // libpulse returns no operation when it could not even send the request.
        if (!operation) {
            return false;
        }
        const bool finished =
            waitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!finished) {
            // Once cancelled, the operation no longer calls its callback. That matters because its
            // userdata is a struct on the caller's stack, gone soon after this returns.
            pa_operation_cancel(operation);
        }
        // An operation also stops running when the connection breaks and it is cancelled, so
        // having finished is not enough. DONE in turn says only that the server answered; callers
        // still check what it said.
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

    bool contextReady() const {
        return context && pa_context_get_state(context) == PA_CONTEXT_READY;
    }

    // `type` packs the kind of event and the kind of object into one value, and the two masks take
    // them apart. The index is compared together with the facility, because a source and a sink
    // may have the same number.
    static void serverEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                            void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) {
            return;
        }
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == self->source.index) ||
            (facility == PA_SUBSCRIPTION_EVENT_SINK && index == self->playback.index)) {
            self->postRemoved();
        }
    }

    // Loop thread or loop lock held.
    void post(std::intptr_t code) {
        if (sink && !closing) {
            sink->post(message, threadId, code);
        }
    }

    void postRemoved() {
        // Unplugging an adapter removes its source and its sink, which makes two events. The first
        // sets `removalPosted` and posts, the second ends here.
        if (open && watchingRemoval && !removalPosted) {
            removalPosted = true;
            post(kNotifyRemoved);
        }
    }

    static void streamStateChanged(pa_stream* s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // A stream that is neither being created nor ready delivers no more audio. The tones are
        // cleared here because captured(), which otherwise updates them, will not run again for
        // it.
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && self->tap) {
            self->tap->markLost();
            for (auto& tone : self->tones)
                tone = LineTone::None;
        }
        // Only a voice that was announced gets its end announced, and not after the removal notice
        // has gone out.
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && self->open &&
            self->voiceState.load() == 1 && !self->removalPosted) {
            // The line can no longer be heard: voice cannot be said to go on.
            self->voiceState = 0;
            self->post(kNotifyNoVoice);
        }
        // VoiceDetect may be waiting for the stream to become ready or fail.
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    // Runs on the loop thread, which holds the loop lock during callbacks. It empties the stream's
    // buffer into the tap and the detector, then publishes the detector's marks, and posts the
    // collected changes last.
    static void captured(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Null data with a size is a hole, which has to be dropped like any fragment; a size of 0
        // means that the buffer is empty, and then nothing may be dropped.
        while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            // The tap first: a recording attached to it gets the bytes before anyone is told.
            self->tap->write(static_cast<const std::uint8_t*>(data), bytes);
            if (data) {
                self->detector->feed(std::span(static_cast<const std::uint8_t*>(data), bytes),
                                     self->changes);
            } else {
                // A hole in the stream: the time passes as digital silence.
                const std::vector<std::uint8_t> zeros(bytes, 0);
                self->detector->feed(zeros, self->changes);
            }
            pa_stream_drop(s);
        }
        // Marked before the post, so that whoever hears of the voice finds its onset.
        self->tap->setLastVoiceEnd(self->detector->lastVoiceEnd());
        self->tap->setLastToneEnd(self->detector->lastToneEnd());
        // Taken once after all fragments are judged, so it stands for the detector's current
        // position on both time scales below.
        const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        for (int c = 0; c < VoiceDetector::kChannels; ++c) {
            self->tones[c] = self->detector->tone(c);
            const auto run = self->detector->channelRun(c);
            self->tap->noteVoiceRun(c, run);
            // Only an end later than the one noted moves the time on, so reads without new speech
            // leave `lastVoiceMs` as it was.
            if (run.second > self->lastRunEnd[c]) {
                // The run's end lies that many frames before the last one judged.
                self->lastRunEnd[c] = run.second;
                // Turns a distance in frames into a clock time: 4000 frames at a rate of 8000
                // would give 4000 * 1000 / 8000 = 500 ms before now. Dividing first would lose
                // everything below a full second.
                self->lastVoiceMs[c] = nowMs - (self->detector->position() - run.second) * 1000 /
                                                   VoiceDetector::kSampleRate;
            }
        }
        for (const auto& change : self->changes) {
            if (change.voice) {
                self->tap->setVoiceOnset(change.onset);
            }
            // Stored before the post, so that whoever asks for the state on hearing of it already
            // reads the new one.
            self->voiceState = change.voice ? 1 : 0;
            self->post(change.voice ? kNotifyVoice : kNotifyNoVoice);
        }
        // Emptied so that the next read cannot post these changes a second time.
        self->changes.clear();
    }

    // Connects the way every client does (the given server, else the default one, then the
    // project's own); no lock held. kOk or kErrNoServer.
    std::int32_t connect() {
        // A server named in the options replaces the search; the default ones are then not tried.
        const std::vector<std::string> servers = options.server.empty()
                                                     ? audio::PulseConnection::defaultServers()
                                                     : std::vector<std::string>{options.server};
        if (audio::PulseConnection::open(connection, servers,
                                         audio::PulseConnection::kConnectTimeout,
                                         options.readInterval) != audio::kNoError)
            return kErrNoServer;
        // Set only on success, so after a failed connect shutDown() finds no loop and returns at
        // once.
        loop = connection->mainloop();
        context = connection->context();
        // Called on the loop thread when the server goes away.
        connection->setLostHandler([this] {
            // Losing the server counts as losing the devices, under the same rule of one notice.
            postRemoved();
            // Lets a call that is waiting look at its operation again instead of sleeping until
            // its timer.
            pa_threaded_mainloop_signal(loop, 0);
        });
        return kOk;
    }

    // Needs the loop lock. The callbacks are detached first because disconnecting changes the
    // stream's state, and streamStateChanged would take that for a lost line, mark the tap and
    // perhaps post an end of voice.
    void dropStream() {
        if (!stream) {
            return;
        }
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // Stops the loop thread and frees everything; no lock held.
    void shutDown() {
        if (!loop) {
            return;
        }
        {
            Lock lock(loop);
            // Comes first, so that nothing in the steps below can still reach the sink.
            closing = true;
            dropStream();
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            open = false;
        }
        // Done without the lock, because ending the loop thread waits for it, and that thread
        // needs the lock to come to its end.
        connection.reset(); // disconnects and ends the loop thread
        loop = nullptr;
        context = nullptr;
        // Callbacks on the loop thread use the detector and the sink, so both are let go only
        // after that thread has ended.
        detector.reset();
        sink = nullptr;
    }

    // Asks the server for the device by the index found at Init; needs the loop lock. False means
    // that the device is gone or that no answer came in time, and the volume then stays as last
    // known.
    bool refresh(DeviceInfo& device, bool isSource) {
        DeviceSearch search{loop, {}, {}};
        pa_operation* op =
            isSource
                ? pa_context_get_source_info_by_index(context, device.index, sourceByIndex, &search)
                : pa_context_get_sink_info_by_index(context, device.index, sinkByIndex, &search);
        if (!complete(op) || !search.result.found) {
            return false;
        }
        device.volume = search.result.volume;
        return true;
    }

    // Rereads the device, then returns the held levels if they still explain its volume, and
    // otherwise works out new ones. Holding them avoids rounding the caller's levels on each read.
    // `held` and `has` must belong to the same device as `nominal`.
    std::int32_t getVolume(DeviceInfo& device, bool isSource, VolumeBlock& held, bool& has,
                           std::int32_t nominal, VolumeBlock* volume) {
        if (!volume) {
            return kErrBadArgument;
        }
        Lock lock(loop);
        if (!open || !contextReady()) {
            return kErrNotOpen;
        }
        if (!refresh(device, isSource)) {
            return kErrNoDevice;
        }
        const auto [left, right] = sides(device.volume, device.map);
        const auto expected = [&](std::int32_t channel) {
            return volumeFor(channelGain(channel, held.master, nominal));
        };
        // pa_volume_t is unsigned, so the larger is taken first to keep the difference from
        // wrapping. Two steps of slack, out of 65536 at normal volume, let small rounding
        // differences pass as equal.
        const auto near = [](pa_volume_t a, pa_volume_t b) { return (a > b ? a - b : b - a) <= 2; };
        if (!has || !near(left, expected(held.recv)) || !near(right, expected(held.send))) {
            // Set elsewhere (or never by us): read the channels against the master we hold.
            if (!has || held.master == 0) {
                // Also keeps the division below from meeting a master of 0, at which any channel
                // level gives silence and none can be worked back.
                held.master = nominal;
            }
            // The reverse of channelGain: channel = gain * nominal * nominal / master. With
            // nominal 50 and master 25 the scale is 100, so a linear gain of 0.25 reads as level
            // 25.
            const double scale = static_cast<double>(nominal) * nominal / held.master;
            held.recv = nearestLevel(pa_sw_volume_to_linear(left) * scale);
            held.send = nearestLevel(pa_sw_volume_to_linear(right) * scale);
            has = true;
        }
        *volume = held;
        return kOk;
    }

    // Works out the new levels, sends them as one volume for the whole device and keeps them only
    // after the server has agreed, so a failed call leaves the held levels as they were.
    std::int32_t setVolume(DeviceInfo& device, bool isSource, VolumeBlock& held, bool& has,
                           std::int32_t nominal, std::int32_t selector, VolumeBlock* volume) {
        if (!volume) {
            return kErrBadArgument;
        }
        Lock lock(loop);
        if (!open || !contextReady()) {
            return kErrNotOpen;
        }
        if (!has) {
            // Without an earlier get or set the request builds on nominal levels: setting only the
            // master to half of nominal then gives both sides a gain of 0.5.
            held = {nominal, nominal, nominal, 0};
        }
        VolumeBlock next;
        if (!applyVolumeRequest(held, selector, *volume, next)) {
            return kErrBadArgument;
        }
        // Starts from the volume last read or set here, which is what channels at other positions
        // are sent again.
        const pa_cvolume target = withSides(
            device.volume, device.map, volumeFor(channelGain(next.recv, next.master, nominal)),
            volumeFor(channelGain(next.send, next.master, nominal)));
        Outcome outcome{loop};
        pa_operation* op = isSource
                               ? pa_context_set_source_volume_by_index(context, device.index,
                                                                       &target, succeeded, &outcome)
                               : pa_context_set_sink_volume_by_index(context, device.index, &target,
                                                                     succeeded, &outcome);
        if (!complete(op)) {
            return kErrServer;
        }
        // No answer in time was reported above as the server's failure; an answer that refuses is
        // taken to mean that the device is missing.
        if (!outcome.success) {
            return kErrNoDevice;
        }
        device.volume = target;
        held = next;
        has = true;
        return kOk;
    }
};

PulseTelqLib::PulseTelqLib(PulseTelqLibOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PulseTelqLib::~PulseTelqLib() {
    // The loop thread uses the members of Impl, so it has to end before they are destroyed.
    impl_->shutDown();
}

// Opens a session or leaves none: each failure after connecting ends in shutDown(), so Init can be
// tried again. A second Init without UnInit is refused, and the last parameter is not used.
std::int32_t PulseTelqLib::Init(NotificationSink* sink, std::uint32_t threadId,
                                std::uint32_t message, const char* deviceName, const char*) {
    Impl& d = *impl_;
    if (d.loop) {
        return kErrAlreadyOpen;
    }
    if (!sink || !deviceName || !*deviceName) {
        return kErrBadArgument;
    }
    // Done before any locking, as the loop comes into being only here.
    std::int32_t result = d.connect();
    if (result != kOk) {
        d.shutDown();
        return result;
    }
    {
        Impl::Lock lock(d.loop);
        d.closing = false;
        if (result == kOk) {
            // The block holds the name in CP932; the server speaks UTF-8.
            const std::string mark = enc::fromCp932(deviceName);
            DeviceSearch sources{d.loop, mark, {}};
            DeviceSearch sinks{d.loop, mark, {}};
            // Both lists are read before judging, since the adapter needs a source and a sink;
            // with only one of them Init returns kErrNoDevice. The searches live on this stack
            // until complete() is through with them.
            if (!d.complete(pa_context_get_source_info_list(d.context, sourceFound, &sources)) ||
                !d.complete(pa_context_get_sink_info_list(d.context, sinkFound, &sinks))) {
                result = kErrServer;
            } else if (!sources.result.found || !sinks.result.found) {
                result = kErrNoDevice;
            } else {
                ServerName server{d.loop, {}};
                // The name is for information only: if the server does not give it, Init still
                // succeeds and the earlier name stays.
                if (d.complete(pa_context_get_server_info(d.context, serverInfo, &server))) {
                    const std::lock_guard names(d.serverMutex);
                    d.serverName = server.name;
                }
                d.source = sources.result;
                d.playback = sinks.result;
                d.sink = sink;
                d.threadId = threadId;
                d.message = message;
                // A new session starts with no held device levels and no removal watch, so
                // DevRemDetect has to be called again after each Init.
                d.hasRec = d.hasDevPlay = d.watchingRemoval = d.removalPosted = false;
                d.voiceState = 0;
                d.open = true;
            }
        }
    }
    if (result != kOk) {
        // Outside the block above, because shutDown() ends the loop thread and must not be called
        // with the lock held.
        d.shutDown();
    }
    return result;
}

std::int32_t PulseTelqLib::GetDevRecVolume(VolumeBlock* volume) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    // Device, direction, held levels and nominal form one set here and in the three methods after
    // this; mixing them would store one device's levels under the other.
    return d.getVolume(d.source, true, d.rec, d.hasRec, kNominalRecLevel, volume);
}

std::int32_t PulseTelqLib::SetDevRecVolume(std::int32_t selector, VolumeBlock* volume) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    return d.setVolume(d.source, true, d.rec, d.hasRec, kNominalRecLevel, selector, volume);
}

std::int32_t PulseTelqLib::GetDevPlayVolume(VolumeBlock* volume) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    return d.getVolume(d.playback, false, d.devPlay, d.hasDevPlay, kNominalDevPlayLevel, volume);
}

std::int32_t PulseTelqLib::SetDevPlayVolume(std::int32_t selector, VolumeBlock* volume) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    return d.setVolume(d.playback, false, d.devPlay, d.hasDevPlay, kNominalDevPlayLevel, selector,
                       volume);
}

std::int32_t PulseTelqLib::SetAppPlayVolume(std::int32_t selector, VolumeBlock* volume) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    if (!volume) {
        return kErrBadArgument;
    }
    Impl::Lock lock(d.loop);
    // The same block serves as input and result: applyVolumeRequest writes it only when the whole
    // request is valid, so a refused one changes nothing.
    return applyVolumeRequest(d.appPlay, selector, *volume, d.appPlay) ? kOk : kErrBadArgument;
}

std::int32_t PulseTelqLib::GetAppPlayVolume(VolumeBlock* volume) {
    Impl& d = *impl_;
    if (!volume) {
        return kErrBadArgument;
    }
    // Without a session there is no loop thread to guard against, so the kept levels are returned
    // without a lock.
    if (!d.loop) {
        *volume = d.appPlay;
        return kOk;
    }
    Impl::Lock lock(d.loop);
    *volume = d.appPlay;
    return kOk;
}

std::int32_t PulseTelqLib::SetRecvLine(std::int32_t line) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    if (line != 0 && line != 1) {
        return kErrBadArgument;
    }
    d.recvLine = line;
    return kOk;
}

std::int32_t PulseTelqLib::recvLine() const {
    return impl_->recvLine;
}

// Init writes the name and UnInit leaves it, so after a session it still names the last device
// found.
std::string PulseTelqLib::sourceName() const {
    return impl_->source.name;
}

std::string PulseTelqLib::sinkName() const {
    return impl_->playback.name;
}

// Has the server report changes to sources and sinks and then checks that both devices are still
// there. A repeated call in the same session does nothing more.
std::int32_t PulseTelqLib::DevRemDetect(std::int32_t) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    Impl::Lock lock(d.loop);
    if (!d.open || !d.contextReady()) {
        return kErrNotOpen;
    }
    if (d.watchingRemoval) {
        return kOk;
    }
    // In place before subscribing, so that no event finds it missing. Events that come before
    // `watchingRemoval` is set are ignored by postRemoved(), and the check of both devices further
    // down makes up for them.
    pa_context_set_subscribe_callback(d.context, &Impl::serverEvent, &d);
    Outcome outcome{d.loop};
    if (!d.complete(
            pa_context_subscribe(d.context,
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                     PA_SUBSCRIPTION_MASK_SINK),
                                 succeeded, &outcome)) ||
        !outcome.success) {
        pa_context_set_subscribe_callback(d.context, nullptr, nullptr);
        return kErrServer;
    }
    // Has to precede the check below, as postRemoved() posts nothing without it.
    d.watchingRemoval = true;
    // Gone before we started watching: that is a removal too.
    if (!d.refresh(d.source, true) || !d.refresh(d.playback, false)) {
        d.postRemoved();
    }
    return kOk;
}

// Sets up the detector, the tap and the capture stream, and returns once the stream is ready. From
// then on captured() does the work on the loop thread.
std::int32_t PulseTelqLib::VoiceDetect(std::int32_t) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    Impl::Lock lock(d.loop);
    if (!d.open || !d.contextReady()) {
        return kErrNotOpen;
    }
    // A repeated call leaves the stream, the detector and the tap as they are.
    if (d.stream) {
        return kOk;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, VoiceDetector::kSampleRate,
                              VoiceDetector::kChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    d.stream = pa_stream_new(d.context, "TEL-Q voice detection", &spec, &map);
    if (!d.stream) {
        return kErrServer;
    }
    // The detector and the tap must exist before the callbacks are set, since captured() uses both
    // without a test.
    d.detector = std::make_unique<VoiceDetector>(d.options.detector);
    for (auto& end : d.lastRunEnd)
        end = -1; // a new detector counts its frames from 0
    // The format has to agree with `spec` above: 16-bit samples, so 2 bytes for each channel in a
    // frame.
    d.tap = std::make_shared<audio::LineTap>(
        audio::WaveFormat{audio::WAVE_FORMAT_PCM, VoiceDetector::kChannels,
                          VoiceDetector::kSampleRate,
                          VoiceDetector::kSampleRate * VoiceDetector::kChannels * 2,
                          VoiceDetector::kChannels * 2, 16, 0},
        d.options.tapLength);
    d.voiceState = 0;
    for (auto& tone : d.tones)
        tone = LineTone::None;
    pa_stream_set_state_callback(d.stream, &Impl::streamStateChanged, &d);
    pa_stream_set_read_callback(d.stream, &Impl::captured, &d);
    pa_buffer_attr attr{};
    // The largest value leaves the buffer's maximum length to the server.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for pieces of 20 ms; at a rate of 8000 with two channels of 16 bits that would be 160
    // frames, or 640 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    // Never follow the server to another device when the adapter goes: fail instead.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    // The wait ends on a ready stream as well as on a failed one, so the state is tested once more
    // to tell them apart.
    const bool ready =
        pa_stream_connect_record(d.stream, d.source.name.c_str(), &attr, flags) >= 0 &&
        d.waitUntil([&] {
            const auto state = pa_stream_get_state(d.stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        }) &&
        pa_stream_get_state(d.stream) == PA_STREAM_READY;
    if (!ready) {
        // Also sets `stream` back to null, so that a later call can try again and lineTap() gives
        // nothing out.
        d.dropStream();
        return kErrNoDevice;
    }
    return kOk;
}

std::shared_ptr<audio::LineTap> PulseTelqLib::lineTap() {
    Impl& d = *impl_;
    if (!d.loop) {
        return nullptr;
    }
    Impl::Lock lock(d.loop);
    // The member `tap` outlives its stream, so the stream decides whether there is one to give. A
    // caller's shared pointer keeps the tap alive after UnInit.
    return d.stream ? d.tap : nullptr;
}

// Changes the options from which VoiceDetect makes its next detector. The lock is needed only
// while a loop exists.
std::int32_t PulseTelqLib::SetToneDetection(const ToneDetectorSettings& settings) {
    Impl& d = *impl_;
    if (!d.loop) {
        d.options.detector.tones = settings;
        return kOk;
    }
    Impl::Lock lock(d.loop);
    d.options.detector.tones = settings;
    return kOk;
}

LineTone PulseTelqLib::lineTone(int channel) {
    if (channel < 0 || channel >= VoiceDetector::kChannels)
        return LineTone::None;
    return impl_->tones[channel];
}

std::string PulseTelqLib::soundServer() {
    const std::lock_guard names(impl_->serverMutex);
    return impl_->serverName;
}

// Gives -1 for a channel out of range and for one on which no voice has been noted. A new stream
// or session does not reset the time.
std::int64_t PulseTelqLib::lastVoiceMs(int channel) {
    if (channel < 0 || channel >= VoiceDetector::kChannels)
        return -1;
    return impl_->lastVoiceMs[channel];
}

// Reads the atomic without the loop lock, so it does not wait for a call that is busy with the
// server.
std::int32_t PulseTelqLib::GetVoiceDetStat(std::int32_t* state) {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    if (!state) {
        return kErrBadArgument;
    }
    *state = d.voiceState;
    return kOk;
}

std::int32_t PulseTelqLib::UnInit() {
    Impl& d = *impl_;
    if (!d.loop) {
        return kErrNotOpen;
    }
    // The application playback levels, the receive line and the server's name stay readable
    // afterwards, and Init may be called again.
    d.shutDown();
    return kOk;
}

} // namespace telq::telqlib
