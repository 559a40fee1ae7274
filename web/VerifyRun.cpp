/*
 * Runs the ledger check over the served folder and keeps what the archive trusts about each
 * recorder in a JSON file of the state folder. A run opens the folders, takes the lock, reads the
 * trust, verifies, and writes the trust back if it changed. trustPublishedKey adds a recorder's
 * key to the same file under the same lock. The remaining functions turn findings and daily
 * summaries into text or JSON, and read them back from JSON.
 */
#include "web/VerifyRun.h"

#include "archive/CallRecord.h"
#include "archive/Ledger.h"
#include "web/RecorderMonitor.h"
#include "web/Users.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace telq::web {

namespace {

using Json = nlohmann::ordered_json;

// The trust as kept; an absent file is a first run.
std::string readTrust(const std::string& path, archive::TrustState& trust) {
    // An absent file leaves trust as the caller passed it. One that cannot be read or parsed is an
    // error, and both callers stop on it before writing, so the file is not replaced by a fresh
    // trust.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return {};
        return path + ": " + std::strerror(errno);
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!archive::trustFromJson(text.str(), trust, error))
        return path + ": " + error;
    return {};
}

// A null keys means the opening failed and error says why. As keys is tried only after calls
// opened, callers need to test keys alone.
struct Opened {
    std::unique_ptr<archive::Folder> calls, keys;
    std::string error;
};

Opened openFolders(const VerifyRunSetup& s) {
    Opened o;
    o.calls = openServedFolder(s.folder, s.credentials, {}, o.error);
    if (o.calls)
        o.keys = openServedFolder(s.folder, s.credentials, archive::kKeysFolder, o.error);
    return o;
}

} // namespace

std::string ledgerTrustPath(const std::string& stateDir) {
    return (std::filesystem::path(stateDir) / "ledger-trust.json").string();
}

// 2 comes before 1: a run that was not whole returns 2 even when it has findings, since the
// missing part may hold more.
int VerifyRun::status() const {
    if (!error.empty() || !report.whole())
        return 2;
    return report.findings.empty() ? 0 : 1;
}

VerifyRun runLedgerVerify(const VerifyRunSetup& setup) {
    VerifyRun run;
    // The moment is fixed once, so the run's own time and the request's now agree.
    run.at = setup.now ? setup.now : std::time(nullptr);
    if (setup.folder.empty()) {
        run.error = "no folder: set Folder in the settings or give --folder";
        return run;
    }
    // The state folder must exist before the lock, since the lock file is made inside it.
    if (std::string e = makeStateFolder(setup.stateDir); !e.empty()) {
        run.error = e;
        return run;
    }
    Opened opened = openFolders(setup);
    if (!opened.keys) {
        run.error = opened.error;
        return run;
    }
    const std::string path = ledgerTrustPath(setup.stateDir);
    // Held until the function returns, so it spans the read, the whole verify and the write.
    // Another run or trustPublishedKey waits meanwhile, and neither overwrites the other's trust.
    FileLock lock(path);
    if (!lock.ok()) {
        run.error = path + ".lock: " + std::strerror(errno);
        return run;
    }
    archive::VerifyRequest request;
    // Stores the outcome in run.error and tests it in one step; an empty string lets the run go
    // on.
    if (run.error = readTrust(path, request.trust); !run.error.empty())
        return run;
    request.since = setup.since;
    request.until = setup.until;
    request.pc = setup.pc;
    request.now = archive::isoLocalTime(run.at);
    archive::VerifyFolders folders;
    // Plain pointers into opened, which has to outlive the call of verifyLedgers.
    folders.calls = opened.calls.get();
    folders.keys = opened.keys.get();
    // Opens one recorder's ledger folder on request, named after the recorder below the ledger
    // folder. It captures by reference, so it is valid only during this call.
    folders.ledger = [&](const std::string& pc, std::string& error) {
        return openServedFolder(setup.folder, setup.credentials,
                                std::string(archive::kLedgerFolder) + "/" + pc, error);
    };
    const std::string before = archive::trustToJson(request.trust);
    run.report = archive::verifyLedgers(folders, request);
    const std::string after = archive::trustToJson(run.report.trust);
    // The two texts are compared so that an unchanged trust leaves the file alone. A failed write
    // goes to the report's errors and not to run.error, so the findings are still handed back.
    if (after != before)
        if (const int err = writePrivately(path, after); err != 0)
            run.report.errors.push_back(path + ": " + std::strerror(err));
    return run;
}

std::string trustPublishedKey(const VerifyRunSetup& setup, const std::string& pc,
                              std::string& key) {
    // Tested first because pc becomes part of a file name below: PC1 is looked up as PC1.pub.
    if (!archive::fitsAFileName(pc, true))
        return "no recorder is named " + pc;
    if (std::string e = makeStateFolder(setup.stateDir); !e.empty())
        return e;
    Opened opened = openFolders(setup);
    if (!opened.keys)
        return opened.error;
    std::string bytes, error;
    const std::string name = pc + ".pub";
    const archive::ReadOutcome read = opened.keys->readOrMissing(name, 4096, bytes, error);
    if (read == archive::ReadOutcome::Missing)
        return std::string(archive::kKeysFolder) + "/" + name + ": no key published for " + pc;
    if (read == archive::ReadOutcome::Failed)
        return std::string(archive::kKeysFolder) + "/" + name + ": " + error;
    const auto published = archive::parsePublicKeyFile(bytes);
    if (!published)
        return std::string(archive::kKeysFolder) + "/" + name + " is no key";
    // Set before the trust is touched, so the caller also gets the key when it was trusted already
    // or when storing it fails.
    key = *published;
    const std::string path = ledgerTrustPath(setup.stateDir);
    FileLock lock(path);
    if (!lock.ok())
        return path + ".lock: " + std::strerror(errno);
    archive::TrustState trust;
    if (std::string e = readTrust(path, trust); !e.empty())
        return e;
    // Makes an empty entry for a recorder not seen before. A key already listed returns success
    // without a write.
    archive::LedgerTrust& t = trust[pc];
    if (std::find(t.keys.begin(), t.keys.end(), key) != t.keys.end())
        return {};
    // Only the first key sets firstSeen. A later key is added behind the earlier ones, which stay
    // trusted.
    if (t.keys.empty())
        t.firstSeen = archive::isoLocalTime(setup.now ? setup.now : std::time(nullptr));
    t.keys.push_back(key);
    if (const int err = writePrivately(path, archive::trustToJson(trust)); err != 0)
        return path + ": " + std::strerror(err);
    return {};
}

std::string ledgerFindingText(const archive::Finding& f) {
    // One row per kind. A kind without a row would leave the text starting at the bracket, so a
    // new kind needs its words here.
    static constexpr std::pair<archive::FindingKind, const char*> kWords[] = {
        {archive::FindingKind::Missing, "台帳にある通話が保存先にありません"},
        {archive::FindingKind::Altered, "通話または記録が台帳と一致しません"},
        {archive::FindingKind::Unknown, "台帳にない録音が保存先にあります"},
        {archive::FindingKind::Gap, "台帳に欠けがあります"},
        {archive::FindingKind::Forged, "台帳の署名が録音機の鍵と一致しません"},
        {archive::FindingKind::Unexplained, "通話にならなかった録音に理由がありません"},
    };
    std::string text;
    for (const auto& [kind, words] : kWords)
        if (kind == f.kind)
            text = words;
    text += " (" + std::string(archive::findingKindName(f.kind));
    // A seq of 0 stands for no entry number and is left out. With seq 12 the bracket reads "(kind,
    // seq 12)", followed by the call, if there is one, and the detail.
    if (f.seq)
        text += ", seq " + std::to_string(f.seq);
    text += ")";
    if (!f.call.empty())
        text += ": " + f.call;
    text += " — " + f.detail;
    return text;
}

// The keys and the spelling of kind must match what findingOf reads, or a stored finding does not
// come back.
Json findingJson(const archive::Finding& f) {
    Json j;
    j["kind"] = std::string(archive::findingKindName(f.kind));
    j["pc"] = f.pc;
    j["seq"] = f.seq;
    j["call"] = f.call;
    j["detail"] = f.detail;
    j["day"] = f.day;
    return j;
}

// Gives nothing for a value that is not an object or whose kind is missing or unknown. Other
// missing fields become empty or 0, but a field of the wrong type makes value throw.
std::optional<archive::Finding> findingOf(const nlohmann::json& j) {
    if (!j.is_object())
        return std::nullopt;
    const auto kind = archive::findingKindNamed(j.value("kind", std::string()));
    if (!kind)
        return std::nullopt;
    archive::Finding f;
    f.kind = *kind;
    f.pc = j.value("pc", std::string());
    f.seq = j.value("seq", std::uint64_t{0});
    f.call = j.value("call", std::string());
    f.detail = j.value("detail", std::string());
    f.day = j.value("day", std::string());
    return f;
}

Json summaryJson(const std::vector<archive::DaySummary>& summary) {
    // An empty summary is written as [] and not as null, which summaryOf could not tell from a
    // value of the wrong kind.
    Json list = Json::array();
    for (const archive::DaySummary& s : summary) {
        Json j;
        j["pc"] = s.pc;
        j["day"] = s.day;
        j["saved"] = s.saved;
        j["present"] = s.present;
        j["deleted"] = s.deleted;
        j["converted"] = s.converted;
        list.push_back(std::move(j));
    }
    return list;
}

std::vector<archive::DaySummary> summaryOf(const nlohmann::json& j) {
    std::vector<archive::DaySummary> out;
    if (!j.is_array())
        return out;
    for (const auto& one : j) {
        // An entry that is not an object is skipped and the rest are still read.
        if (!one.is_object())
            continue;
        // The values are passed by position, so their order has to follow DaySummary's own:
        // swapping two counts would compile and mix them up. Missing counts are 0.
        out.push_back({one.value("pc", std::string()), one.value("day", std::string()),
                       one.value("saved", 0), one.value("present", 0), one.value("deleted", 0),
                       one.value("converted", 0)});
    }
    return out;
}

} // namespace telq::web
