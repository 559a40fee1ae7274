#pragma once
// The web archive's pages, without HTTP: log-in and sessions, the list of calls with its search,
// a call's page with its picture, its audio and its download, memo and 保護, and the access log's
// page. The front (HttpServer) turns each connection's request into a Request, calls handle()
// from any of its threads and sends the Response; a Response with a file is streamed by the front
// from a folder it opened with openFolder().
//
//   ArchiveService service({.folder = "/srv/telq", .stateDir = "/var/lib/telq-archive"});
//   if (std::string error = service.start(); !error.empty()) fail(error);
//   Response r = service.handle(request);
//
// Every way to a call goes through the user's rights: a call one may not hear is answered byte
// for byte as one that does not exist.
//
// It verifies the recorders' ledgers against the folder every night and when an admin asks
// (LedgerWatch, the page /verify), and tells each new finding to onLedgerFinding()'s handler.
//
// Beside the calls it watches every recorder that writes its status record into the folder
// (RecorderMonitor): the page /recorders, and each condition's beginning and clearing told to
// the handler given to onConditionChange().
#include "archive/Folder.h"
#include "archive/Ledger.h"
#include "core/Clock.h"
#include "web/AccessLog.h"
#include "web/Conditions.h"
#include "web/Http.h"
#include "web/LedgerWatch.h"
#include "web/ServiceConfig.h"
#include "web/Sessions.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telq::web {

struct ServiceSetup {
    std::string folder = {};                // a local folder, or an smb:// save location
    std::string credentials = {};           // the credentials file of an smb:// folder; empty: none
    std::string stateDir = {};              // users.json, the index, access.log: a local disk
    const Clock* clock = nullptr;           // the system's when null
    LoginThrottle::Limits throttle = {};    // log-in failures' slowing
    std::time_t idleTimeout = kIdleTimeout; // a session's idle seconds
    std::uint64_t accessLogPartBytes = kAccessLogPartBytes; // access.log's size before a new part
    std::size_t passwordQueue = 16; // log-ins that may wait for their password's check
    bool metrics = false;           // /metrics for Prometheus
    // The file of the bearer token that scrapers from other machines send; empty: only this
    // machine (127.0.0.1, ::1) is answered.
    std::string metricsToken = {};
    ConditionThresholds conditions = {}; // [Alerts]: when a recorder's condition holds
    // [Ledger] VerifyAt: the nightly verify of the ledgers, in minutes after local midnight;
    // -1: only when an admin asks on /verify.
    int verifyAtMinute = -1;
};

// The web archive's own ledger, of the memos and 保護 set in the browser: "archive-<host name>",
// its key and lines in `<state folder>/ledger`.
archive::LedgerPlaces archiveLedgerPlaces(const std::string& stateDir);

// The recorders as the web archive sees them now.
using RecorderSnapshot = std::function<std::vector<RecorderView>()>;

class ArchiveService {
public:
    explicit ArchiveService(ServiceSetup setup);
    ~ArchiveService();
    ArchiveService(const ArchiveService&) = delete;
    ArchiveService& operator=(const ArchiveService&) = delete;

    // Opens users.json, the index and the access log in the state folder, and the archive
    // folder, then rescans it once. Empty, or why the service cannot run.
    std::string start();

    // Thread-safe. A log-in's answer comes later (Response::later), from the thread that checks
    // passwords.
    Response handle(const Request& request);

    // Brings the list up to what the folder holds now (the front's watcher calls it). Empty, or
    // why the folder could not be read (the calls listed before stay).
    std::string rescan();

    // Writes what the access log holds back once it is due (the count of a burst of refused
    // log-ins that has gone quiet), and reads the recorders' records and judges their
    // conditions (a recorder falls silent without a change in the folder). The front's watcher
    // calls it every few seconds.
    void tick();

    // What /metrics shows of the recorders: called on each scrape, from any of the front's
    // threads. Until it is set, the recorders as judged last (recorders()).
    void setRecorders(RecorderSnapshot snapshot);
    // Called with each condition of a recorder that begins or clears, on the thread that judged
    // (the watcher's), one at a time. Set it before start(): the first judgement is start's.
    void onConditionChange(std::function<void(const ConditionChange&)> handler);
    // Reads the recorders' records that changed and judges (the watcher calls it when the
    // records' folder changes). Empty, or why the records could not be listed.
    std::string rescanRecorders();
    // Every recorder as judged last, hidden ones too (RecorderView::hidden), newest trouble
    // first. Thread-safe.
    std::vector<RecorderView> recorders() const;
    // The local folder of the recorders' records for a watcher; empty for a share.
    std::string localRecordersFolder() const;

    // A folder of its own for one streaming thread (a share's connection is for one thread at a
    // time); null when the location cannot be opened.
    std::unique_ptr<archive::Folder> openFolder();

    // The local folder's path for a watcher (inotify); empty for a share, which is rescanned on
    // a timer.
    std::string localFolder() const;

    // Called with each finding of the ledgers' verify that its run before did not have, on the
    // verify's own thread, one at a time. Set it before start().
    void onLedgerFinding(std::function<void(const archive::Finding&)> handler);
    // The ledgers' verify as it ran last (the page /verify); waitLedgerVerify waits up to
    // `seconds` for the runs asked for to end, and says whether they have.
    LedgerRunView ledgerVerify() const;
    bool waitLedgerVerify(double seconds) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace telq::web
