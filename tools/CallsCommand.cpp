/*
 * Reads the filter words, brings the call index up to date with the save folder and the outbox,
 * then prints the matching calls as text lines or as one JSON object per line. The words are
 * checked before any folder or index is opened, so a usage error exits with 2 and has touched
 * nothing. Both rescans have to come before the query, because the list is built from what the
 * index returns. Later failures exit with 1 and leave their reason on standard error.
 */
#include "tools/CallsCommand.h"

#include "archive/CallIndex.h"
#include "archive/CallRecord.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "tools/LocalTime.h"
#include "tools/TerminalText.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

namespace telq::host {

namespace {

using tools::localText;
using tools::parseDate;
using tools::printable;

using Json = nlohmann::ordered_json;

// Adding 500 before the division rounds to the nearest second: 1499 ms shows as 0:00:01 and 1500
// ms as 0:00:02. Hours are neither padded nor wrapped at 24, so 3725500 ms becomes 3726 s and
// prints as 1:02:06.
std::string lengthText(std::int64_t ms) {
    const std::int64_t s = (ms + 500) / 1000;
    char out[32];
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return out;
}

int usage(const std::string& problem) {
    std::fprintf(stderr, "telq-host: %s\nTry 'telq-host --help'.\n", problem.c_str());
    return 2;
}

} // namespace

int runCalls(const std::vector<std::string>& args, const std::string& iniPath) {
    archive::CallFilter filter;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            json = true;
            continue;
        }
        if (a != "--since" && a != "--until" && a != "--memo")
            return usage("unknown argument '" + a + "' for calls");
        if (i + 1 >= args.size())
            return usage(a + " needs a value");
        // The next word is taken as the value whatever it looks like, so "--memo --json" filters
        // by the text "--json" and leaves JSON output off. When an option is repeated, its last
        // value wins.
        const std::string& value = args[++i];
        if (a == "--memo") {
            filter.text = value;
            continue;
        }
        // Only --until asks for the end of the day: "--until 2024-05-01" yields 2024-05-02 00:00,
        // while "--since 2024-05-01" yields midnight at the start of that day.
        auto when = parseDate(value, a == "--until");
        if (!when)
            return usage("bad date '" + value + "' (YYYY-MM-DD or YYYY-MM-DDThh:mm)");
        (a == "--since" ? filter.since : filter.until) = *when;
    }
    // The record text is read only by the JSON branch below, so the plain list does not ask for
    // it.
    filter.withRecord = json;

    IniFile ini;
    ini.load(iniPath);
    std::string save = ini.value("RecFileInfo", "RecFileSaveLocation").value_or("");
    if (save.empty())
        save = paths::workRoot();
    archive::OpenedFolder saveFolder = archive::openFolder(save, iniPath);
    if (!saveFolder.folder) {
        std::fprintf(stderr, "telq-host: the save folder cannot be used: %s\n",
                     saveFolder.error.c_str());
        return 1;
    }
    const std::string saveKey = saveFolder.folder->key();

    archive::CallIndex index;
    const std::string indexPath = archive::defaultIndexPath();
    if (std::string why = index.open(indexPath); !why.empty()) {
        std::fprintf(stderr, "telq-host: %s\n", why.c_str());
        return 1;
    }
    // Recordings on their way to a share wait in the outbox.
    const std::string outbox = paths::outboxFolder();
    archive::LocalFolder outboxFolder(outbox);
    const archive::RescanResult saved = index.rescan(*saveFolder.folder, false);
    // Absent unless a share was used.
    const archive::RescanResult waiting = index.rescan(outboxFolder, true);
    for (const std::string& refused : saved.refused)
        std::fprintf(stderr, "telq-host: call record not used: %s\n", printable(refused).c_str());
    // An index failure in either rescan ends the run, since the query depends on what both have
    // stored.
    for (const archive::RescanResult* r : {&saved, &waiting}) {
        if (r->indexFailed) {
            std::fprintf(stderr, "telq-host: %s\n", printable(r->error).c_str());
            return 1;
        }
    }
    // Only the save folder has to be readable; the outbox result is not tested for this because
    // that folder may not exist.
    if (!saved.ok) {
        std::fprintf(stderr, "telq-host: the save folder %s cannot be read: %s\n", saveKey.c_str(),
                     printable(saved.error).c_str());
        return 1;
    }
    const std::vector<archive::CallEntry> calls = index.query({saveKey, outbox}, filter);
    // Without this check a failed query could pass for a search that matched nothing.
    if (!index.lastError().empty()) {
        std::fprintf(stderr, "telq-host: %s\n", index.lastError().c_str());
        return 1;
    }
    for (const archive::CallEntry& c : calls) {
        // A call on a share is named by its URL.
        const std::string path = (c.inOutbox ? outbox : saveKey) + "/" + c.name;
        if (json) {
            Json j;
            // With exceptions turned off, malformed JSON gives a discarded value that is not an
            // object. A missing record, a broken one and one holding, say, an array therefore all
            // end in the fallback built from the index fields.
            if (c.hasRecord)
                j = Json::parse(c.record, nullptr, false);
            if (!j.is_object()) {
                j = Json::object();
                j["file"] = c.name;
                j["start"] = archive::isoLocalTime(static_cast<std::time_t>(c.start));
                j["duration_ms"] = c.durationMs;
                j["extension"] = c.extension;
                j["serial"] = c.serial;
                j["memo"] = c.memo;
                j["protected"] = false;
            }
            if (!j.contains("format")) // a record written before calls were converted
                j["format"] = archive::formatOfName(c.name);
            j["path"] = path;
            // Indent -1 keeps each object on one line, and the replace handler substitutes invalid
            // UTF-8 where dump would otherwise throw.
            std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        } else {
            std::printf("%s  %s  %-5s  %s%s  %s\n", localText(c.start).c_str(),
                        lengthText(c.durationMs).c_str(), printable(c.extension).c_str(),
                        c.memo.empty() ? "-" : printable(c.memo).c_str(),
                        c.inOutbox ? "  (outbox)" : "", printable(path).c_str());
        }
    }
    // Buffered output may fail only when it is flushed, for example on a full disk; a list cut
    // short must not exit with 0.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace telq::host
