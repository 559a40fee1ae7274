/*
 * Queues alerts about recorder conditions in a file-backed outbox and delivers them from one
 * worker thread. start() checks the settings, builds the list of receivers, loads the outbox and
 * only then starts the worker, because loading compares stored alerts with that list. notify()
 * decides under the mutex whether a change is queued, held or dropped, saves the result and wakes
 * the worker. The worker moves held changes that are due into the queue and sends one alert at a
 * time with the mutex released. The queue, the held changes and the last sent states are saved;
 * the back-off is not, so a restart tries again at once.
 */
#include "web/Alerts.h"

#include "archive/CallRecord.h"
#include "delivery/Credentials.h"
#include "web/AlertMessages.h"
#include "web/AlertTransport.h"
#include "web/Users.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace telq::web {

namespace {

using Json = nlohmann::ordered_json;
constexpr int kQueueSchema = 1;
// These strings are stored as "to" in alerts.json and compared with the configured receivers on
// load. With other values, alerts already waiting there would no longer match a receiver and would
// be dropped.
constexpr const char* kWebhook = "webhook";
constexpr const char* kMailPrefix = "mail:";

// Wall-clock time, because due and sent times are written to alerts.json and must still mean
// something after a restart.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The receivers' waits, which a clock set back must not stretch.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The key of both `sent` and `held`. save() splits it again at the last newline, so a condition's
// name must not contain one.
std::string keyOf(const std::string& pc, Condition c) {
    return pc + '\n' + std::string(conditionName(c));
}

// 16 random bytes become 32 hex digits plus the closing NUL, hence the 33 characters. libsodium
// must be initialised first, which start() does before anything can ask for an id.
std::string randomId() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// The fields shared by queued and held entries, which save() extends with its own keys. changeOf()
// reads the same names back, so the two have to change together.
Json changeJson(const ConditionChange& c) {
    Json j;
    j["pc"] = c.pc;
    j["condition"] = std::string(conditionName(c.condition));
    j["begins"] = c.begins;
    j["since"] = static_cast<std::int64_t>(c.since);
    j["at"] = static_cast<std::int64_t>(c.at);
    j["text"] = c.text;
    return j;
}

// Gives nothing for an unknown condition or a missing "pc"; other missing fields take defaults. A
// field of the wrong JSON type makes value() throw, which load() treats as a damaged file.
std::optional<ConditionChange> changeOf(const Json& j) {
    const auto condition = conditionNamed(j.value("condition", std::string()));
    if (!condition || !j.contains("pc"))
        return std::nullopt;
    ConditionChange c;
    c.pc = j.value("pc", std::string());
    c.condition = *condition;
    c.begins = j.value("begins", true);
    c.since = static_cast<std::time_t>(j.value("since", std::int64_t{0}));
    c.at = static_cast<std::time_t>(j.value("at", std::int64_t{0}));
    c.text = j.value("text", std::string());
    return c;
}

// One line without indentation. Bytes that are not valid UTF-8 become replacement characters; with
// the default handler dump() would throw, and one odd PC name could stop the outbox from being
// saved.
std::string dumped(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string clockText(std::int64_t ms) {
    return archive::isoLocalTime(static_cast<std::time_t>(ms / 1000));
}

} // namespace

std::string alertQueuePath(const std::string& stateDir) {
    return (std::filesystem::path(stateDir) / "alerts.json").string();
}

struct AlertSender::State {
    AlertSetup setup;
    std::string pageUrl;
    std::optional<SmtpServer> smtp;
    std::vector<std::string> destinations; // "webhook", "mail:<address>"

    // The last alert queued per recorder and condition.
    struct Sent {
        bool begins = true;
        std::time_t since = 0;
        std::int64_t atMs = 0;
    };
    // A change that waits for MinIntervalSec.
    struct Held {
        ConditionChange change;
        std::int64_t dueMs = 0;
    };
    // One alert for one receiver. Copies of the same alert share an id, so an entry is identified
    // by receiver and id together.
    struct Entry {
        std::string to;
        Alert alert;
    };
    // A receiver's back-off.
    struct Lane {
        int failures = 0;
        std::int64_t nextMs = 0; // steadyMs()
    };

    // Guards `sent`, `held`, `queue`, `lanes` and `lastSaveError`. The settings, `smtp`, `pageUrl`
    // and `destinations` are filled before the worker starts and only read afterwards, which is
    // why send() can use them unlocked.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Sent> sent;
    std::map<std::string, Held> held;
    std::deque<Entry> queue;
    std::map<std::string, Lane> lanes;
    // Atomic because a transfer under way looks at it without holding the mutex.
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::atomic<bool> started{false};
    std::string lastSaveError;

    // Mostly runs with the mutex held, so a `setup.log` handler that called notify() or waiting()
    // on this sender would deadlock.
    void log(const std::string& line) {
        if (setup.log)
            setup.log(line);
        else
            std::fprintf(stderr, "telq-archive: %s\n", line.c_str());
    }

    // The whole outbox to alerts.json, synced with its folder. A file that cannot be written is
    // said once until it can again; the alerts go on from memory meanwhile.
    void save() {
        Json j;
        j["schema"] = kQueueSchema;
        Json q = Json::array();
        for (const Entry& e : queue) {
            Json one = changeJson(e.alert.change);
            one["to"] = e.to;
            one["id"] = e.alert.id;
            one["queued"] = static_cast<std::int64_t>(e.alert.queued);
            q.push_back(std::move(one));
        }
        j["queue"] = std::move(q);
        Json h = Json::array();
        for (const auto& [key, one] : held) {
            Json c = changeJson(one.change);
            c["due_ms"] = one.dueMs;
            h.push_back(std::move(c));
        }
        j["held"] = std::move(h);
        Json s = Json::array();
        for (const auto& [key, one] : sent) {
            const std::size_t cut = key.rfind('\n'); // a PC's name may hold one
            Json c;
            c["pc"] = key.substr(0, cut);
            c["condition"] = key.substr(cut + 1);
            c["begins"] = one.begins;
            c["since"] = static_cast<std::int64_t>(one.since);
            c["at_ms"] = one.atMs;
            s.push_back(std::move(c));
        }
        j["sent"] = std::move(s);
        const std::string path = alertQueuePath(setup.stateDir);
        std::string error;
        // A non-zero result is an errno value. The folder is synced only after a successful write,
        // so that the file's new directory entry survives a power cut as well as its contents.
        if (const int err = writePrivately(path, dumped(j) + "\n"); err != 0) {
            error = path + ": " + std::strerror(err);
        } else if (const int dir =
                       ::open(setup.stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                   dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        // Logs only when the outcome differs from the last save: a lasting failure gives one line,
        // a different error another, and the first success after it the all-clear.
        if (error != lastSaveError)
            log(error.empty() ? "the alerts' outbox can be written again"
                              : "the alerts' outbox cannot be written (" + error +
                                    "); alerts are kept in memory until it can");
        lastSaveError = error;
    }

    // Reads alerts.json. A damaged file is kept aside, not lost, and said.
    void load() {
        const std::string path = alertQueuePath(setup.stateDir);
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return;
        std::stringstream text;
        text << in.rdbuf();
        try {
            read(Json::parse(text.str()));
        } catch (const std::exception&) {
            // read() may have filled part of the state before it threw, so all three containers
            // are emptied rather than continuing with half an outbox.
            queue.clear();
            held.clear();
            sent.clear();
            const std::string aside = path + ".damaged-" + std::to_string(nowMs() / 1000);
            std::rename(path.c_str(), aside.c_str());
            log(path + " could not be read; kept as " + aside + " and begun anew");
        }
    }

    // Throws on a file that is no outbox.
    void read(const Json& j) {
        if (!j.is_object())
            throw std::invalid_argument("no object");
        // A queued entry without a usable change fails the whole file, since skipping it would
        // lose an alert silently. Held and sent entries that cannot be understood are merely
        // skipped.
        for (const Json& one : j.value("queue", Json::array())) {
            const auto change = changeOf(one);
            const std::string to = one.value("to", std::string());
            if (!change)
                throw std::invalid_argument("an alert without its change");
            // An entry for a receiver removed from the settings is logged and dropped. This also
            // guarantees that a mail entry reaches send() only when start() has set up `smtp`.
            if (std::find(destinations.begin(), destinations.end(), to) == destinations.end()) {
                // The webhook is named without its address here: it is missing from the receivers
                // only when the settings hold no address to show.
                log("an alert for " +
                    (to == kWebhook ? std::string("the webhook") : shownDestination(to)) +
                    ", which the settings no longer name, is not sent: " + alertSummary(*change));
                continue;
            }
            Entry e;
            e.to = to;
            e.alert.id = one.value("id", randomId());
            e.alert.queued = static_cast<std::time_t>(one.value("queued", std::int64_t{0}));
            e.alert.change = *change;
            queue.push_back(std::move(e));
        }
        // A missing "due_ms" counts as 0, so the worker releases that change on its first pass.
        for (const Json& one : j.value("held", Json::array()))
            if (const auto change = changeOf(one))
                held[keyOf(change->pc, change->condition)] = {*change,
                                                              one.value("due_ms", std::int64_t{0})};
        for (const Json& one : j.value("sent", Json::array())) {
            const auto condition = conditionNamed(one.value("condition", std::string()));
            if (!condition)
                continue;
            Sent s;
            s.begins = one.value("begins", true);
            s.since = static_cast<std::time_t>(one.value("since", std::int64_t{0}));
            s.atMs = one.value("at_ms", std::int64_t{0});
            sent[keyOf(one.value("pc", std::string()), *condition)] = s;
        }
    }

    std::string shownDestination(const std::string& to) const {
        if (to == kWebhook)
            return "the webhook " + shownUrl(setup.settings.webhook);
        return "mail to " + to.substr(std::strlen(kMailPrefix));
    }

    // Puts the change into the outbox, one alert per receiver.
    void enqueue(const ConditionChange& c) {
        Alert a;
        a.id = randomId();
        a.change = c;
        a.queued = static_cast<std::time_t>(nowMs() / 1000);
        std::string to;
        for (const std::string& d : destinations) {
            queue.push_back({d, a});
            to += (to.empty() ? "" : ", ") + shownDestination(d);
        }
        if (c.condition != Condition::Ledger)
            sent[keyOf(c.pc, c.condition)] = {c.begins, c.since, nowMs()};
        log("alert: " + alertSummary(c) +
            (to.empty() ? std::string(": no MailTo or Webhook to send it to") : ": to " + to));
    }

    // Example with MinIntervalSec 600: a condition begins and is queued at 12:00. It clears at
    // 12:04, so that change is held until 12:10. If it begins again at 12:07, the state equals the
    // one last sent, the held change is erased and nothing goes out. If it stays clear, the 12:04
    // change is queued at 12:10.
    void notify(const ConditionChange& c) {
        std::lock_guard lock(mutex);
        if (c.condition == Condition::Ledger) {
            // Each finding is news of its own: none waits for another or stands for one.
            enqueue(c);
            save();
            wake.notify_all();
            return;
        }
        const std::string key = keyOf(c.pc, c.condition);
        const auto was = sent.find(key);
        if (auto h = held.find(key); h != held.end()) {
            if (was != sent.end() && was->second.begins == c.begins) {
                held.erase(h);
                log("condition: " + alertSummary(c) +
                    "; back as it was last sent within MinIntervalSec, so not sent");
            } else {
                // Only the change is replaced; the due time stays that of the first held change. A
                // condition that keeps flapping therefore cannot postpone its alert for ever.
                h->second.change = c;
                log("condition: " + alertSummary(c) + "; held until " + clockText(h->second.dueMs) +
                    " (MinIntervalSec) in place of the one before");
            }
            save();
            return;
        }
        // Both state and start time must match. The same state with a new start time is a new
        // occurrence and goes on to the interval check.
        if (was != sent.end() && was->second.begins == c.begins && was->second.since == c.since) {
            log("condition: " + alertSummary(c) + "; already sent");
            return;
        }
        // Widened to 64 bits before multiplying, so that a long interval does not overflow in
        // milliseconds.
        const std::int64_t interval = std::int64_t{setup.settings.minIntervalSec} * 1000;
        // With an alert queued at 1,000,000 ms and an interval of 600 s, this is 1,600,000. A
        // change at 1,240,000 is held for 360 s. If the clock was set back to 900,000, the 700 s
        // left exceed the interval and the change is queued at once. A condition never sent before
        // gets 0 and is not held.
        const std::int64_t due = was == sent.end() ? 0 : was->second.atMs + interval;
        // (An interval that seems longer than itself is a clock set back: it is over.)
        if (nowMs() < due && due - nowMs() <= interval) {
            held[key] = {c, due};
            log("condition: " + alertSummary(c) + "; held until " + clockText(due) +
                " (MinIntervalSec)");
        } else {
            enqueue(c);
        }
        save();
        wake.notify_all();
    }

    // Called without the mutex, as it may block on the network. Returns an empty string once the
    // receiver has accepted the alert, otherwise the error; run() tells success from failure by
    // that alone.
    std::string send(const Entry& e) {
        if (e.to == kWebhook) {
            const SendResult r = postJson(setup.settings.webhook, setup.settings.caFile,
                                          webhookJson(e.alert, pageUrl), stopping);
            return r.accepted ? std::string() : r.error;
        }
        const std::string to = e.to.substr(std::strlen(kMailPrefix));
        const SendResult r = sendMail(
            *smtp, to, mailMessage(e.alert, setup.settings.mailFrom, to, pageUrl), stopping);
        return r.accepted ? std::string() : r.error;
    }

    // With RetrySec 30 and RetryMaxSec 900, failures 1 to 6 give 30, 60, 120, 240, 480 and 900 s.
    // Doubling stops once the cap is reached, so a receiver that is away for weeks cannot overflow
    // the value.
    std::int64_t backOffMs(int failures) const {
        std::int64_t wait = std::int64_t{setup.settings.retrySec} * 1000;
        const std::int64_t cap = std::int64_t{setup.settings.retryMaxSec} * 1000;
        for (int i = 1; i < failures && wait < cap; ++i)
            wait *= 2;
        return std::min(wait, cap);
    }

    // The worker's loop. It holds the mutex except while sending or sleeping, and each pass looks
    // at the whole state afresh, so a spurious or early wake-up does no harm.
    void run() {
        const std::int64_t interval = std::int64_t{setup.settings.minIntervalSec} * 1000;
        std::unique_lock lock(mutex);
        while (!stopping) {
            const std::int64_t now = nowMs();
            const std::int64_t steady = steadyMs();
            bool released = false;
            for (auto h = held.begin(); h != held.end();) {
                // The second test catches a clock set back, as in notify(): a wait longer than the
                // interval itself is taken as over. enqueue() does not touch `held`, so the
                // iterator stays valid.
                if (h->second.dueMs <= now || h->second.dueMs - now > interval) {
                    enqueue(h->second.change);
                    h = held.erase(h);
                    released = true;
                } else {
                    ++h;
                }
            }
            if (released)
                save();
            // The first alert of the first receiver whose wait is over.
            std::optional<Entry> next;
            // Only the oldest entry of each receiver is considered, which keeps its alerts in
            // order. With A1, A2, B1 queued and A backing off, A1 is not ready, A2 is passed over
            // because A was seen, and B1 is sent.
            std::set<std::string> seen;
            for (const Entry& e : queue) {
                if (!seen.insert(e.to).second)
                    continue;
                if (lanes[e.to].nextMs <= steady) {
                    // Copied, because the queue may change while the mutex is released.
                    next = e;
                    break;
                }
            }
            if (next) {
                // Released so that notify() and waiting() do not block for the length of a network
                // transfer.
                lock.unlock();
                const std::string error = send(*next);
                lock.lock();
                Lane& lane = lanes[next->to];
                if (error.empty()) {
                    // Looked up again by receiver and id: notify() may have added to the deque
                    // during the send, which invalidates iterators.
                    const auto it = std::find_if(queue.begin(), queue.end(), [&](const Entry& e) {
                        return e.to == next->to && e.alert.id == next->alert.id;
                    });
                    if (it != queue.end())
                        queue.erase(it);
                    log("alert sent (" + shownDestination(next->to) +
                        "): " + alertSummary(next->alert.change) +
                        (lane.failures ? " after " + std::to_string(lane.failures + 1) + " tries"
                                       : std::string()));
                    lane = {};
                    save();
                } else if (!stopping) {
                    ++lane.failures;
                    const std::int64_t wait = backOffMs(lane.failures);
                    // Reads the clock again, because the send itself may have taken long and
                    // `steady` dates from before it.
                    lane.nextMs = steadyMs() + wait;
                    log("alert not sent (" + shownDestination(next->to) + ": " + plainText(error) +
                        "); tried again in " + std::to_string(wait / 1000) +
                        " s: " + alertSummary(next->alert.change));
                }
                // Looks again before sleeping: a wake-up given during the send found no one
                // waiting and would otherwise be missed.
                continue;
            }
            // The shortest time until something is due. Held changes are measured on the wall
            // clock and receivers on the steady clock, each against its own reading from the top
            // of the pass; only the differences are compared.
            std::optional<std::int64_t> waitMs;
            for (const auto& [key, h] : held)
                waitMs = std::min(waitMs.value_or(h.dueMs - now), h.dueMs - now);
            for (const Entry& e : queue)
                waitMs = std::min(waitMs.value_or(lanes[e.to].nextMs - steady),
                                  lanes[e.to].nextMs - steady);
            // At least 1 ms, so that a time already past still gives a valid short wait. With
            // nothing held or queued, the worker sleeps until notify() or stop() wakes it.
            if (waitMs)
                wake.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(*waitMs, 1)));
            else
                wake.wait(lock);
        }
    }
};

AlertSender::AlertSender(AlertSetup setup) : s_(std::make_unique<State>()) {
    s_->setup = std::move(setup);
}

// The worker uses State by reference, so it must be joined before `s_` is destroyed.
AlertSender::~AlertSender() {
    stop();
}

// Each refused setting returns before the worker exists and before `started` is set, so after an
// error notify() does nothing.
std::string AlertSender::start() {
    State& s = *s_;
    const AlertSettings& a = s.setup.settings;
    if (sodium_init() < 0)
        return "libsodium cannot be used";
    initAlertTransport();

    // Entered when either setting is given, so a half-finished mail setup is reported instead of
    // quietly sending no mail.
    if (!a.mailTo.empty() || !a.smtp.empty()) {
        if (a.mailTo.empty())
            return "[Alerts] Smtp is set but MailTo is not: set whom the alerts are mailed to";
        if (a.smtp.empty())
            return "[Alerts] MailTo is set but Smtp is not: set the mail server "
                   "(smtp://host:587 or smtps://host:465)";
        if (a.mailFrom.empty())
            return "[Alerts] MailTo is set but MailFrom is not: set the alerts' sender address";
        if (!isPlainMailAddress(a.mailFrom))
            return "[Alerts] MailFrom " + plainText(a.mailFrom) +
                   " is no mail address (local@domain, ASCII, no blanks or brackets)";
        for (const std::string& to : a.mailTo)
            if (!isPlainMailAddress(to))
                return "[Alerts] MailTo " + plainText(to) +
                       " is no mail address (local@domain, ASCII, no blanks or brackets)";
        const UrlParts url = parseUrl(a.smtp);
        if (!url.error.empty() || (url.scheme != "smtp" && url.scheme != "smtps"))
            return "[Alerts] Smtp " + shownUrl(a.smtp) +
                   " is no mail server's address: smtp://host:port or smtps://host:port";
        if (url.withUser)
            return "[Alerts] Smtp holds a user name or password: put them in the file "
                   "SmtpCredentials names (username=, password=, mode 0600)";
        SmtpServer server;
        server.url = a.smtp;
        server.from = a.mailFrom;
        server.caFile = a.caFile;
        if (!a.smtpCredentials.empty()) {
            delivery::CredentialsResult read = delivery::readCredentials(a.smtpCredentials);
            if (!read.error.empty())
                return "[Alerts] SmtpCredentials: " + read.error;
            // No error but no credentials either means that the file is absent.
            if (!read.credentials)
                return "[Alerts] SmtpCredentials " + a.smtpCredentials + " does not exist";
            if (read.credentials->username.empty())
                return "[Alerts] SmtpCredentials " + a.smtpCredentials + " gives no username";
            server.credentials = read.credentials;
            // A password crosses the network only inside TLS: STARTTLS is then required of a
            // server that is not this one.
            server.requireTls = url.scheme == "smtp" && !url.loopback;
        }
        s.smtp = server;
        // An address listed twice in MailTo becomes one receiver and gets each alert once.
        for (const std::string& to : a.mailTo)
            if (std::find(s.destinations.begin(), s.destinations.end(), kMailPrefix + to) ==
                s.destinations.end())
                s.destinations.push_back(kMailPrefix + to);
    }
    if (!a.webhook.empty()) {
        const UrlParts url = parseUrl(a.webhook);
        if (!url.error.empty() || (url.scheme != "https" && url.scheme != "http"))
            return "[Alerts] Webhook " + shownUrl(a.webhook) +
                   " is no web address: https://host/path";
        if (url.scheme == "http" && !url.loopback)
            return "[Alerts] Webhook " + shownUrl(a.webhook) +
                   " is refused: plain http:// goes only to a receiver on this server "
                   "(127.0.0.1, ::1, localhost); use https://";
        s.destinations.push_back(kWebhook);
    }
    // Checked here so that an unreadable file stops the start instead of failing every later send.
    if (!a.caFile.empty() && ::access(a.caFile.c_str(), R_OK) != 0)
        return "[Alerts] CaFile " + a.caFile + ": " + std::strerror(errno);
    // The settings' own address wins over the service's. Both may be empty, in which case there is
    // nothing to check.
    s.pageUrl = a.pageUrl.empty() ? s.setup.pageUrl : a.pageUrl;
    if (!s.pageUrl.empty()) {
        const UrlParts url = parseUrl(s.pageUrl);
        if (!url.error.empty() || (url.scheme != "https" && url.scheme != "http"))
            return "[Alerts] PageUrl " + plainText(s.pageUrl) + " is no web address";
    }

    // Held to the end of start(): the new worker and any early notify() wait until the outbox is
    // loaded.
    std::lock_guard lock(s.mutex);
    s.load();
    if (!s.queue.empty())
        s.log(s.queue.size() == 1
                  ? std::string("1 alert waits in the outbox; sending it")
                  : std::to_string(s.queue.size()) + " alerts wait in the outbox; sending them");
    s.started = true;
    s.worker = std::thread([&s] { s.run(); });
    return {};
}

// Changes that come before a successful start() are dropped. After stop() they are still queued
// and saved, and go out when a new sender loads the file.
void AlertSender::notify(const ConditionChange& change) {
    if (!s_->started)
        return;
    s_->notify(change);
}

// Can be called again, as the destructor does: a joined thread is no longer joinable. `stopping`
// is not reset, so a stopped sender does not resume.
void AlertSender::stop() {
    State& s = *s_;
    {
        // Set under the mutex so that the worker cannot test the flag, miss the wake-up and then
        // sleep for good.
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.wake.notify_all();
    if (s.worker.joinable())
        s.worker.join();
}

// Counts queue entries, so one alert for three receivers counts as three, and one being sent still
// counts. Changes held for MinIntervalSec are not included.
std::size_t AlertSender::waiting() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
}

} // namespace telq::web
