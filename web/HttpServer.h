#pragma once
// The web archive's HTTP front on libmicrohttpd: fills a Request from each connection, calls the
// pages' handler and sends its Response. A file body is streamed from the archive folder in parts,
// each stream with a folder of its own (a share's folder serves one thread at a time). Limits keep
// hostile clients from taking the service down: an idle time-out, a deadline for a request's
// headers and form, a cap on a request's headers, on a form's size, on connections per address and
// in all (a full table makes room for a new client by closing the connection that has waited
// longest for its request), a request rate per address and a fixed pool of threads. A request
// whose answer comes later (Response::later) is set aside, holding none of those threads.
#include "archive/Folder.h"
#include "web/Http.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

struct MHD_Connection;
struct MHD_Daemon;

namespace telq::web {

struct HttpLimits {
    unsigned threads = 8;
    unsigned idleSeconds = 30; // a connection that sends or takes nothing for that long
    // From a connection's start, or from its last answer, to the end of a request's headers and
    // form: a client that sends a byte now and then is closed all the same. 0: no deadline.
    unsigned requestSeconds = 10;
    std::size_t headerBytes = 32768;   // a request's line and headers (the connection's memory)
    std::size_t formBytes = 65536;     // a POST body
    std::size_t queryParameters = 100; // in an address; more are answered 414
    unsigned connections = 256;        // in all
    // Eight addresses' worth of the whole: a handful of addresses never holds every connection.
    unsigned connectionsPerAddress = 32;
    double requestsPerSecond = 50; // per client address, after a burst of
    double burst = 400;
};

struct HttpSetup {
    std::string listen = "127.0.0.1"; // a numeric address or a name
    int port = 8080;                  // 0: any free port (see HttpServer::port)
    std::string certificatePem;       // both set: HTTPS
    std::string keyPem;
    HttpLimits limits;
};

class HttpServer {
public:
    using Handler = std::function<Response(const Request&)>;
    using FolderSource = std::function<std::unique_ptr<archive::Folder>()>;

    // `handler` is called from the pool's threads at once; `folders` gives each file stream its
    // own folder.
    HttpServer(Handler handler, FolderSource folders);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves; an error text (the address, the reason) when it cannot.
    std::string start(const HttpSetup& setup);
    void stop();
    int port() const { return port_; }
    bool secure() const { return secure_; }

    // Whether a request from `client` may go on now; takes one from its allowance.
    bool admit(const std::string& client);

    // Internals the library's callbacks reach.
    struct Pending;
    struct Peer;
    Handler handler_;
    FolderSource folders_;
    HttpLimits limits_;
    bool secure_ = false;

    // A connection's life as the limits see it: begun, its request read (it waits no more), its
    // answer done (it waits for the next request), closed.
    void peerStarted(Peer* peer);
    void peerRead(Peer* peer);
    void peerAnswered(Peer* peer);
    void peerClosed(Peer* peer);
    // Sets the connection aside until `later` is given (at once when the front is stopping).
    void setAside(MHD_Connection* connection, LaterAnswer& later);

private:
    struct Aside;
    struct Bucket {
        double tokens = 0;
        double at = 0; // seconds on the steady clock
    };
    void cut(Peer* peer);
    void watchDeadlines();

    MHD_Daemon* daemon_ = nullptr;
    int socket_ = -1;
    int port_ = 0;
    std::mutex rateMutex_;
    std::unordered_map<std::string, Bucket> buckets_;

    std::mutex peersMutex_;
    std::condition_variable peersChanged_;
    std::unordered_set<Peer*> peers_;
    bool watching_ = false;
    std::thread watcher_;

    // The connections set aside; shared with the answers' callbacks, which may come after stop.
    std::shared_ptr<Aside> aside_;
};

// Whether `listen` names only this machine (127.0.0.0/8, ::1, localhost): the one place where
// plain HTTP is allowed. Empty `error` unless the address cannot be resolved.
bool isLoopback(const std::string& listen, std::string& error);

// Whether to serve HTTPS on `listen`: as `asked`, or by default on any address but loopback.
// Plain HTTP asked for on another address is refused with `error`: passwords and calls would
// cross the office's network readable.
bool wantTls(const std::string& listen, std::optional<bool> asked, std::string& error);

} // namespace telq::web
