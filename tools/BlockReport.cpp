/*
 * Turns the shared block and the recorder's answers into lists of named entries, and writes an
 * entry as a text line or as a JSON member. An entry holds either a number or a text, and its
 * isText flag decides which one the two formatters use. The full list follows the layout table, so
 * a new field of a plain kind appears without a change here, while byte fields need a case of
 * their own. Nothing is kept between calls.
 */
#include "tools/BlockReport.h"

#include "archive/CallRecord.h"
#include "core/LineTone.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>

namespace telq::host {
namespace {

Entry number(std::string name, std::int64_t value) {
    return {std::move(name), false, value, {}};
}
Entry text(std::string name, std::string value) {
    return {std::move(name), true, 0, std::move(value)};
}

void addDevice(std::vector<Entry>& out, const SharedBlock& b, const std::string& prefix,
               const shm::DeviceRecord& r) {
    out.push_back(text(prefix + ".szFullName", b.text(r.szFullName)));
    out.push_back(text(prefix + ".szName", b.text(r.szName)));
    out.push_back(number(prefix + ".wChannels", b.get(r.wChannels)));
    out.push_back(number(prefix + ".dwFormats", b.get(r.dwFormats)));
    out.push_back(number(prefix + ".nDeviceID", b.get(r.nDeviceID)));
}

std::string systemTime(const SharedBlock& b) {
    // The start time is eight 16-bit numbers in a row, so number i lies 2 * i bytes after the
    // first: the hour, i = 4, at offset + 8.
    auto part = [&](int i) { return b.get(shm::UInt16Field{shm::RecStartTime.offset + 2u * i}); };
    // Large enough for senseless values too: seven numbers of up to five digits, six separators
    // and the end mark make 42.
    char out[48];
    // year, month, day of week, day, hour, minute, second, milliseconds
    std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u.%03u", part(0), part(1), part(3),
                  part(4), part(5), part(6), part(7));
    return out;
}

} // namespace

std::vector<Entry> blockEntries(const SharedBlock& b) {
    std::vector<Entry> out;
    for (const shm::FieldInfo& f : shm::kFields) {
        const std::string name(f.name);
        switch (f.kind) {
        case shm::Kind::Int32:
            // The table knows a field's kind only at run time, while the block is read through
            // typed fields, so each case builds the typed field from the offset.
            out.push_back(number(name, b.get(shm::Int32Field{f.offset})));
            break;
        case shm::Kind::UInt32:
            out.push_back(number(name, b.get(shm::UInt32Field{f.offset})));
            break;
        case shm::Kind::UInt16:
            out.push_back(number(name, b.get(shm::UInt16Field{f.offset})));
            break;
        case shm::Kind::Text:
            out.push_back(text(name, b.text(shm::TextField{f.offset, f.width})));
            break;
        case shm::Kind::Bytes:
            // Byte fields have no general form. Three are known by their offset and shown in their
            // own way; another one is left out of the list without a word.
            if (f.offset == shm::MicDevice.offset)
                addDevice(out, b, "MicDevice[0]", shm::micDevice(0));
            else if (f.offset == shm::PlayDevice.offset)
                addDevice(out, b, "PlayDevice[0]", shm::playDevice(0));
            else if (f.offset == shm::RecStartTime.offset)
                out.push_back(text(name, systemTime(b)));
            break;
        }
    }
    return out;
}

std::vector<Entry> watchedEntries(const SharedBlock& b) {
    return {
        number("RecState", b.get(shm::RecState)),
        text("StatusMessage", b.text(shm::StatusMessage)),
        number("StatusCode", b.get(shm::StatusCode)),
        text("targetFileName", b.text(shm::targetFileName)),
        text("SavedFilePath", b.text(shm::SavedFilePath)),
    };
}

// Both names are always returned, even without an answer, so the output keeps its shape. Channel 0
// is the receiving side and channel 1 the sending one, which fixes the order of the names.
std::vector<Entry> lineToneEntries(std::optional<std::int32_t> answer) {
    std::vector<Entry> entries;
    const char* names[] = {"LineToneRecv", "LineToneSend"};
    for (int channel = 0; channel < 2; ++channel) {
        std::string text = "unknown";
        if (answer) {
            const LineTone tone = unpackLineTone(*answer, channel);
            text = tone == LineTone::None ? "none" : lineToneName(tone);
        }
        // Built by hand because the local variable text hides the helper of that name.
        entries.push_back({names[channel], true, 0, text});
    }
    return entries;
}

std::vector<Entry> statusRecordEntries(std::optional<std::int32_t> secondsAgo,
                                       std::optional<std::int32_t> error, std::time_t now) {
    std::string written = "unknown";
    // A missing answer and a negative one differ: the first stays "unknown", the second is "none".
    // Otherwise the age is taken from now: 30 at 18:00:00 gives 17:59:30.
    if (secondsAgo)
        written = *secondsAgo < 0 ? "none" : archive::isoLocalTime(now - *secondsAgo);
    std::string why = "unknown";
    if (error)
        why = *error == 0 ? "" : std::strerror(*error);
    return {{"StatusWritten", true, 0, written}, {"StatusError", true, 0, why}};
}

std::string formatLine(const Entry& e) {
    if (!e.isText)
        return e.name + " = " + std::to_string(e.number);
    std::string out = e.name + " = ";
    // Read as unsigned so that UTF-8 bytes from 0x80 up pass through as they are; as signed values
    // they would be below 0x20 and be escaped.
    for (unsigned char c : e.text) {
        // The backslash is doubled so that the line can be read back without doubt: a real line
        // break shows as \n, a backslash followed by n as \\n. Escaping the breaks also keeps an
        // entry on one line.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Adds the quotes itself. Bytes from 0x80 up are copied unchecked, so the result is valid JSON
// only if the input is valid UTF-8.
std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // JSON demands the escape below 0x20; for 0x7F it is merely allowed. The escape takes
            // six characters and the end mark, which fits into hex.
            if (c < 0x20 || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04X", c);
                out += hex;
            } else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string formatJsonMember(const Entry& e) {
    // Numbers go out without quotes, and the name is escaped just like a text.
    return jsonString(e.name) + ":" + (e.isText ? jsonString(e.text) : std::to_string(e.number));
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[64];
    std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &local);
    // strftime returns the length it wrote, 19 for a four-digit year, so the milliseconds go right
    // over its end mark: 250 appends ".250".
    std::snprintf(out + n, sizeof out - n, ".%03d", static_cast<int>(ms.count()));
    return out;
}

std::size_t countWaiting(const std::string& folder) {
    std::size_t n = 0;
    // A folder that cannot be opened leaves the count at 0. The test for a leading dot also skips
    // "." and "..", and folders are not counted or entered.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.' && e->d_type != DT_DIR)
                ++n;
        ::closedir(dir);
    }
    return n;
}

} // namespace telq::host
