#include "tools/ServeCommand.h"

#include "tools/TerminalText.h"
#include "web/Alerts.h"
#include "web/ArchiveService.h"
#include "web/HttpServer.h"
#include "web/TlsCertificate.h"
#include "web/Users.h"
#include "web/VerifyRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace telq::tools {

namespace {

// A share has no change notices: it is read again this often.
constexpr int kShareRescanMs = 5000;
// Changes to a local folder come in bursts (a WAV, then its record): one rescan after they settle,
// but no later than kLongestDelayMs after the first.
constexpr int kSettleMs = 300;
constexpr int kLongestDelayMs = 3000;
// The service's own due work (an access log entry held back, a recorder fallen silent) is looked
// at this often.
constexpr int kTickMs = 10000;
// A local folder's status records are read again at most this often while they change (500
// recorders replace about eight a second).
constexpr int kRecordsMs = 500;

int fail(const std::string& problem) {
    std::fprintf(stderr, "telq-archive: %s\n", problem.c_str());
    return 1;
}

void say(const std::string& text) {
    std::printf("telq-archive: %s\n", text.c_str());
    std::fflush(stdout);
}

// The names a made certificate is issued to: this machine's, and the address it listens on.
std::string certificateNames(const std::string& listen) {
    std::string names = "localhost";
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0])
        names += "," + std::string(host);
    if (!listen.empty() && listen != "0.0.0.0" && listen != "::")
        names += "," + listen;
    return names;
}

std::string urlOf(const std::string& listen, int port, bool tls) {
    const std::string host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "/";
}

// The link in an alert: the recorders' page at the service's own address (this machine's name
// when it listens on every address).
std::string recordersPageUrl(const std::string& listen, int port, bool tls) {
    std::string host = listen;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        char name[256] = {};
        host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
    }
    return urlOf(host, port, tls) + "recorders";
}
// A watch of the recorders' records in a local folder, made once the folder is there.
class RecordsWatch {
public:
    explicit RecordsWatch(std::string folder) : folder_(std::move(folder)) { tryWatch(); }
    ~RecordsWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RecordsWatch(const RecordsWatch&) = delete;
    RecordsWatch& operator=(const RecordsWatch&) = delete;
    int fd() const { return watched_ ? fd_ : -1; }
    // Made when the folder has come since.
    void tryWatch() {
        if (folder_.empty() || watched_)
            return;
        if (fd_ < 0)
            fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watched_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder_.c_str(),
                                                   IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                                       IN_DELETE | IN_ATTRIB) >= 0;
    }
    // Reads what came; false when the folder went (watched again by tryWatch once it is back).
    bool drain() {
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_IGNORED)
                    watched_ = false;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        return watched_;
    }

private:
    std::string folder_;
    int fd_ = -1;
    bool watched_ = false;
};

// Keeps the list up to the folder until a stop signal arrives on `signals`.
void watch(web::ArchiveService& service, int signals) {
    const std::string local = service.localFolder();
    RecordsWatch records(service.localRecordersFolder());
    int notes = -1;
    if (!local.empty()) {
        notes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notes >= 0 && ::inotify_add_watch(notes, local.c_str(),
                                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                                  IN_DELETE | IN_CREATE | IN_ATTRIB) < 0) {
            say("cannot watch " + local + " (" + std::strerror(errno) +
                "); it is read again every " + std::to_string(kShareRescanMs / 1000) + " s");
            ::close(notes);
            notes = -1;
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::string lastError;
    auto rescan = [&] {
        const std::string error = service.rescan();
        if (error != lastError) // a folder that fails says so once, and once when it is back
            say(error.empty() ? "the folder can be read again" : error);
        lastError = error;
    };
    bool pending = false, recordsPending = false;
    Clock::time_point first{}, last{}, recordsRead{};
    auto nextTimer = Clock::now() + std::chrono::milliseconds(kShareRescanMs);
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
    for (;;) {
        const auto now = Clock::now();
        int timeout = std::max(0, ms(nextTick - now));
        if (notes < 0) {
            timeout = std::min(timeout, std::max(0, ms(nextTimer - now)));
        } else if (pending) {
            const auto due = std::min(last + std::chrono::milliseconds(kSettleMs),
                                      first + std::chrono::milliseconds(kLongestDelayMs));
            timeout = std::min(timeout, std::max(0, ms(due - now)));
        }
        if (recordsPending)
            timeout = std::min(
                timeout,
                std::max(0, ms(recordsRead + std::chrono::milliseconds(kRecordsMs) - now)));
        pollfd fds[3] = {{signals, POLLIN, 0}, {notes, POLLIN, 0}, {records.fd(), POLLIN, 0}};
        const int n = ::poll(fds, 3, timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == sizeof info) {
                say(std::string("stopping (") + ::strsignal(static_cast<int>(info.ssi_signo)) +
                    ")");
                break;
            }
        }
        if (notes >= 0 && (fds[1].revents & POLLIN)) {
            char buf[8192];
            while (::read(notes, buf, sizeof buf) > 0) {
            }
            last = Clock::now();
            if (!pending)
                first = last;
            pending = true;
        }
        if (records.fd() >= 0 && (fds[2].revents & POLLIN)) {
            records.drain();
            recordsPending = true;
        }
        const auto after = Clock::now();
        if (after >= nextTick) {
            service.tick(); // reads the records too
            records.tryWatch();
            recordsPending = false;
            recordsRead = Clock::now();
            nextTick = after + std::chrono::milliseconds(kTickMs);
        } else if (recordsPending && after >= recordsRead + std::chrono::milliseconds(kRecordsMs)) {
            recordsPending = false;
            service.rescanRecorders();
            recordsRead = Clock::now();
        }
        if (notes < 0 && after >= nextTimer) {
            rescan();
            nextTimer = Clock::now() + std::chrono::milliseconds(kShareRescanMs);
        } else if (pending && (after >= last + std::chrono::milliseconds(kSettleMs) ||
                               after >= first + std::chrono::milliseconds(kLongestDelayMs))) {
            pending = false;
            rescan();
        }
    }
    if (notes >= 0)
        ::close(notes);
}

} // namespace

int serve(const web::ServiceConfig& config) {
    if (config.folder.empty())
        return fail("no folder to serve: set Folder in the settings or give --folder");
    std::string error;
    const bool tls = web::wantTls(config.listen, config.tls, error);
    if (!error.empty())
        return fail(error);

    // The stop signals come as reads of a descriptor; blocked before any thread starts, so that
    // none of them takes one.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
    if (signals < 0)
        return fail(std::string("signalfd: ") + std::strerror(errno));

    if (error = web::makeStateFolder(config.stateDir); !error.empty())
        return fail(error);

    web::HttpSetup setup;
    setup.listen = config.listen;
    setup.port = config.port;
    if (tls) {
        const web::TlsCertificate cert = web::loadCertificate(
            config.certificate, config.key, config.stateDir, certificateNames(config.listen));
        if (!cert.error.empty())
            return fail(cert.error);
        if (cert.made)
            say("made a self-signed certificate: " + web::madeCertificatePath(config.stateDir));
        say("certificate SHA-256 fingerprint " + cert.fingerprint);
        setup.certificatePem = cert.certificatePem;
        setup.keyPem = cert.keyPem;
    }

    // Alerts: settings checked and what waits in the outbox sent, before anything is served.
    web::AlertSetup alertSetup;
    alertSetup.settings = config.alerts;
    alertSetup.stateDir = config.stateDir;
    alertSetup.pageUrl = recordersPageUrl(config.listen, config.port, tls);
    web::AlertSender alerts(alertSetup);
    if (error = alerts.start(); !error.empty())
        return fail(error);

    web::ServiceSetup serviceSetup;
    serviceSetup.folder = config.folder;
    serviceSetup.credentials = config.credentials;
    serviceSetup.stateDir = config.stateDir;
    serviceSetup.metrics = config.metrics;
    serviceSetup.metricsToken = config.metricsToken;
    serviceSetup.conditions = config.conditions;
    serviceSetup.verifyAtMinute = config.verifyAtMinute;
    web::ArchiveService service(serviceSetup);
    // Each recorder's condition as it begins and clears, in the service's log, and to the alerts.
    // The PC is a file's name on the share: shown as a terminal may show it.
    service.onConditionChange([&alerts](const web::ConditionChange& c) {
        say("recorder " + printable(c.pc) + ": " + std::string(web::conditionName(c.condition)) +
            (c.begins ? " began: " : " cleared: ") + printable(c.text));
        alerts.notify(c);
    });
    // Each new finding of the ledgers' verify: one alert each.
    service.onLedgerFinding([&alerts](const archive::Finding& f) {
        web::ConditionChange c;
        c.pc = f.pc;
        c.condition = web::Condition::Ledger;
        c.begins = true;
        c.since = c.at = std::time(nullptr);
        c.text = web::ledgerFindingText(f);
        say("ledger " + printable(f.pc) + ": " + std::string(archive::findingKindName(f.kind)) +
            ": " + printable(c.text));
        alerts.notify(c);
    });
    if (error = service.start(); !error.empty())
        return fail(error);

    web::HttpServer server([&service](const web::Request& r) { return service.handle(r); },
                           [&service] { return service.openFolder(); });
    if (error = server.start(setup); !error.empty())
        return fail(error);
    // The folder as the archive names it: a share's address without a password.
    std::string shown = "the folder";
    if (const auto folder = service.openFolder())
        shown = folder->key();
    say("serving " + shown + " on " + urlOf(config.listen, server.port(), tls));
    if (config.metrics)
        say(std::string("metrics at /metrics for this machine") +
            (config.metricsToken.empty() ? "" : " and for scrapers with the token"));
    watch(service, signals);
    server.stop();
    alerts.stop();
    ::close(signals);
    return 0;
}

} // namespace telq::tools
