/*
 * Asks the PulseAudio server for its sources or sinks and turns them into numbered device entries
 * with product names of bounded length. A count opens a connection, sends one list request and
 * waits while the callbacks on the event thread collect entries, which are then sorted and stored
 * in the table for that kind. Capability queries answer from that table, so a device number means
 * a position in the latest count for its kind. A separate function turns the error codes into
 * text.
 */
#include "platform/audio/PulseDevices.h"

#include <algorithm>
#include <limits>

namespace telq::audio {
namespace {

// Longest prefix of at most `limit` bytes that does not split a UTF-8 character.
std::string cutUtf8(const std::string& s, std::size_t limit) {
    if (s.size() <= limit)
        return s;
    std::size_t n = limit;
    // s[n] is the first byte dropped; while it is a continuation byte the cut lies inside a
    // character, so it moves back. For "aé" (61 C3 A9) and limit 2, s[2] is A9, so n becomes 1,
    // and C3 stops the loop: the result is "a".
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

bool readsLikeDeviceName(const std::string& s) {
    auto open = s.find(" (");
    // Needs text before the parenthesis and at least one byte inside it: "Mic (A)" has open 3 and
    // size 7, which exceeds 6, while "Mic ()" has size 6 and fails.
    return open != std::string::npos && open > 0 && s.size() > open + 3 && s.back() == ')';
}

std::string cutKeepingParenthesis(const std::string& name) {
    if (name.size() <= kMaxProductName)
        return name;
    auto open = name.rfind(" (");
    // Room for one inner byte and the closing parenthesis must remain, or the unsigned subtraction
    // below could wrap. Otherwise the name is cut plainly at the end.
    if (name.back() == ')' && open != std::string::npos && open + 3 < kMaxProductName) {
        std::string head = name.substr(0, open + 2);
        // The 3 counts the space and both parentheses, so inner is the bare text between them.
        std::string inner = name.substr(open + 2, name.size() - open - 3);
        return head + cutUtf8(inner, kMaxProductName - head.size() - 1) + ")";
    }
    return cutUtf8(name, kMaxProductName);
}

const char* prop(pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
}

std::string cardNameOf(std::uint32_t card, pa_proplist* p) {
    // A device without a card yields an empty name, which makes formProductName keep the
    // description.
    if (card == PA_INVALID_INDEX)
        return {};
    std::string name = prop(p, "device.product.name");
    if (name.empty())
        name = prop(p, "alsa.card_name");
    return name;
}

DeviceEntry makeEntry(DeviceKind kind, const char* name, const char* description,
                      const pa_sample_spec& spec, std::uint32_t card, pa_proplist* p) {
    DeviceEntry e;
    e.name = name ? name : "";
    // A null or empty description falls back to the server's name for the device.
    std::string desc = description && *description ? description : e.name;
    e.caps.productName = formProductName(kind, desc, cardNameOf(card, p));
    e.caps.channels = static_cast<std::uint16_t>(spec.channels);
    e.caps.formats = kAllFormats;
    return e;
}

struct Listing {
    std::vector<std::pair<std::uint32_t, DeviceEntry>> entries;
};

void onSource(pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* l = static_cast<Listing*>(p);
    // eol is non-zero on the closing call, which carries no device. Sources that monitor a sink
    // are left out, as they record playback rather than an input.
    if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
        l->entries.emplace_back(i->index, makeEntry(DeviceKind::Capture, i->name, i->description,
                                                    i->sample_spec, i->card, i->proplist));
}

void onSink(pa_context*, const pa_sink_info* i, int eol, void* p) {
    auto* l = static_cast<Listing*>(p);
    if (eol == 0 && i)
        l->entries.emplace_back(i->index, makeEntry(DeviceKind::Playback, i->name, i->description,
                                                    i->sample_spec, i->card, i->proplist));
}

} // namespace

std::string formProductName(DeviceKind kind, const std::string& description,
                            const std::string& cardName) {
    std::string name;
    // With description "Analog Stereo" and card "HDA Intel", a capture device becomes "Microphone
    // (HDA Intel)".
    if (readsLikeDeviceName(description) || cardName.empty())
        name = description;
    else
        name = std::string(kind == DeviceKind::Capture ? "Microphone" : "Speakers") + " (" +
               cardName + ")";
    return cutKeepingParenthesis(name);
}

int listDevices(PulseConnection& connection, DeviceKind kind, std::vector<DeviceEntry>& out) {
    out.clear();
    Listing listing;
    // The callbacks fill listing on the event thread, which can run them only while waitOperation
    // has released this lock in its wait. On a timeout waitOperation cancels the request, so no
    // callback is left pointing at this stack frame.
    PulseConnection::Lock lock(connection);
    pa_operation* op =
        kind == DeviceKind::Capture
            ? pa_context_get_source_info_list(connection.context(), &onSource, &listing)
            : pa_context_get_sink_info_list(connection.context(), &onSink, &listing);
    if (!connection.waitOperation(op))
        return kErrNotEnabled;
    // Ordering by server index keeps device numbers independent of the order of the replies.
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, entry] : listing.entries)
        out.push_back(std::move(entry));
    return kNoError;
}

PulseDeviceList::PulseDeviceList(std::vector<std::string> servers) : servers_(std::move(servers)) {}

int PulseDeviceList::numDevices(DeviceKind kind) {
    auto& devices = table(kind);
    devices.clear();
    // Set before the attempt, so a failed look counts too and deviceCaps reports its error instead
    // of connecting again.
    looked_[kind == DeviceKind::Capture ? 0 : 1] = true;
    std::unique_ptr<PulseConnection> connection;
    lastError_ = PulseConnection::open(connection, servers_);
    if (lastError_ == kNoError)
        lastError_ = listDevices(*connection, kind, devices);
    return static_cast<int>(std::min<std::size_t>(devices.size(), std::numeric_limits<int>::max()));
}

int PulseDeviceList::deviceCaps(DeviceKind kind, int device, DeviceCaps& caps) {
    if (!looked_[kind == DeviceKind::Capture ? 0 : 1])
        numDevices(kind);
    auto& devices = table(kind);
    // The sign is tested before the cast, since a negative number would become a huge index. An
    // empty table after a failed look returns that failure rather than a bad device number; caps
    // is left untouched either way.
    if (device < 0 || static_cast<std::size_t>(device) >= devices.size())
        return devices.empty() && lastError_ != kNoError ? lastError_ : kErrBadDeviceId;
    caps = devices[static_cast<std::size_t>(device)].caps;
    return kNoError;
}

std::string waveErrorText(int code) {
    switch (code) {
    case kNoError:
        return "The command completed successfully.";
    case kErrError:
        return "An unspecified error occurred.";
    case kErrBadDeviceId:
        return "The device number is out of range.";
    case kErrNotEnabled:
        return "No audio server is running or reachable.";
    case kErrAllocated:
        return "The device is already in use.";
    case kErrInvalHandle:
        return "The device is not open.";
    case kErrNoDriver:
        return "The device has been removed.";
    case kErrNoMem:
        return "Not enough memory.";
    case kErrInvalParam:
        return "A buffer is missing or empty.";
    case kErrBadFormat:
        return "The device does not support the requested format.";
    case kErrStillPlaying:
        return "Buffers are still queued on the device.";
    case kErrUnprepared:
        return "The buffer header has not been prepared.";
    default:
        return "Unknown audio error " + std::to_string(code) + ".";
    }
}

} // namespace telq::audio
