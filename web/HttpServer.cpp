#include "web/HttpServer.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telq::web {

namespace {

constexpr std::size_t kStreamPart = 64 * 1024;
// TLS 1.3 and 1.2, with authenticated encryption only: no CBC suite, none with SHA-1's MAC.
constexpr const char* kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD";
// Over TLS every answer asks the browser to come back over TLS only, for a year. A browser that
// reached a self-signed certificate by an exception keeps no such note.
constexpr const char* kStrictTransport = "max-age=31536000";
// Addresses whose allowance is kept; past that, full ones are forgotten.
constexpr std::size_t kKeptAddresses = 4096;

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string addressText(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!sa)
        return {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text,
                    sizeof text);
        return text;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
            return text;
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return text;
    }
    return {};
}

bool loopbackAddress(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

struct Resolved {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string error;
};

Resolved resolve(const std::string& listen, int port) {
    Resolved out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc =
        ::getaddrinfo(listen.empty() ? nullptr : listen.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        out.error = "cannot resolve the address " + listen + ": " + ::gai_strerror(rc);
        return out;
    }
    std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
    out.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return out;
}

} // namespace

bool isLoopback(const std::string& listen, std::string& error) {
    error.clear();
    const Resolved r = resolve(listen, 0);
    if (!r.error.empty()) {
        error = r.error;
        return false;
    }
    return loopbackAddress(reinterpret_cast<const sockaddr*>(&r.address));
}

bool wantTls(const std::string& listen, std::optional<bool> asked, std::string& error) {
    const bool loopback = isLoopback(listen, error);
    if (!error.empty())
        return false;
    if (loopback)
        return asked.value_or(false);
    if (asked.value_or(true))
        return true;
    error = "plain HTTP is served only on a loopback address, not on " + listen +
            ": remove TLS=no, or listen on 127.0.0.1";
    return false;
}

// A connection while it is open. `waiting` from its start, and again after each answer, until a
// request's headers and form are all read; `since` when that began.
struct HttpServer::Peer {
    int fd = -1;
    std::chrono::steady_clock::time_point since;
    bool waiting = true;
    bool cut = false; // shut down, for the library to close
};

// The connections set aside for an answer given later, each resumed once when its answer comes
// or when the front stops: the library refuses to stop with a connection still set aside.
struct HttpServer::Aside {
    std::mutex mutex;
    bool open = true;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, MHD_Connection*> connections;

    void resume(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        MHD_resume_connection(it->second);
        connections.erase(it);
    }
    void resumeAll() {
        std::lock_guard lock(mutex);
        open = false;
        for (const auto& [id, connection] : connections)
            MHD_resume_connection(connection);
        connections.clear();
    }
};

// One request while it is read: its fields, the form's parser and how much body came.
struct HttpServer::Pending {
    Request request;
    MHD_PostProcessor* form = nullptr;
    std::size_t bodyBytes = 0;
    std::string lastField; // the field a value in parts belongs to
    bool begun = false;    // the handler has seen it
    bool tooManyParameters = false;
    bool answered = false;
    std::shared_ptr<LaterAnswer> later; // set aside until given

    ~Pending() {
        if (form)
            MHD_destroy_post_processor(form);
    }
};

namespace {

// A file of the folder, read part by part as the client takes it.
struct Stream {
    HttpServer* server = nullptr;
    FileBody body;
    std::unique_ptr<archive::Folder> folder;
};

ssize_t readStream(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    if (pos >= s->body.length)
        return MHD_CONTENT_READER_END_OF_STREAM;
    if (!s->folder) {
        s->folder = s->server->folders_();
        if (!s->folder)
            return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<uint64_t>({max, kStreamPart, s->body.length - pos}));
    std::string part, error;
    std::uint64_t size = 0;
    // A file that shrank or went away ends the answer short, which the client sees as an error.
    if (!s->folder->readAt(s->body.name, s->body.offset + pos, want, part, size, error) ||
        part.empty())
        return MHD_CONTENT_READER_END_WITH_ERROR;
    std::memcpy(buf, part.data(), part.size());
    return static_cast<ssize_t>(part.size());
}

void freeStream(void* cls) {
    delete static_cast<Stream*>(cls);
}

HttpServer::Peer* peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpServer::Peer*>(info->socket_context) : nullptr;
}

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* into = static_cast<std::multimap<std::string, std::string>*>(cls);
    into->emplace(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* into = static_cast<std::map<std::string, std::string>*>(cls);
    std::string name = key ? key : "";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string text = value ? value : "";
    auto [at, fresh] = into->emplace(name, text);
    if (!fresh) // a header given twice reads as one list
        at->second += (name == "cookie" ? "; " : ", ") + text;
    return MHD_YES;
}

MHD_Result formField(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                     const char*, const char* data, uint64_t off, size_t size) {
    auto* p = static_cast<HttpServer::Pending*>(cls);
    const std::string name = key ? key : "";
    const std::string part(data ? data : "", data ? size : 0);
    auto& form = p->request.form;
    if (off == 0 || p->lastField != name) {
        form.emplace(name, part);
    } else {
        // The last value of this name is the one being continued.
        auto range = form.equal_range(name);
        if (range.first == range.second)
            form.emplace(name, part);
        else
            std::prev(range.second)->second += part;
    }
    p->lastField = name;
    return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, const Response& answer, HttpServer* server) {
    MHD_Response* response = nullptr;
    if (answer.file) {
        auto* stream = new Stream{server, *answer.file, nullptr};
        response = MHD_create_response_from_callback(answer.file->length, kStreamPart, readStream,
                                                     stream, freeStream);
        if (!response)
            delete stream;
    } else {
        response = MHD_create_response_from_buffer(
            answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    for (const auto& [name, value] : answer.headers) {
        // The library counts the length itself, from the body or the file's part.
        if (::strcasecmp(name.c_str(), "Content-Length") == 0)
            continue;
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    if (server->secure_)
        MHD_add_response_header(response, "Strict-Transport-Security", kStrictTransport);
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

Response plain(int status, const char* text) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text) + "\n";
    return r;
}

// The request's answer: from here on the connection waits for nothing from its client.
MHD_Result answerWith(MHD_Connection* connection, HttpServer* server, HttpServer::Pending* p,
                      const Response& answer) {
    p->answered = true;
    if (HttpServer::Peer* peer = peerOf(connection))
        server->peerRead(peer);
    return send(connection, answer, server);
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** state) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* p = static_cast<HttpServer::Pending*>(*state);
    if (!p) {
        p = new HttpServer::Pending;
        *state = p;
    }
    if (!p->begun) {
        p->begun = true;
        Request& r = p->request;
        r.method = method ? method : "";
        r.path = url ? url : "";
        r.secure = server->secure_;
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            r.client = addressText(info->client_addr);
        if (!server->admit(r.client)) {
            Response busy = plain(429, "Too many requests");
            busy.headers.emplace_back("Retry-After", "1");
            return answerWith(connection, server, p, busy);
        }
        if (p->tooManyParameters)
            return answerWith(connection, server, p, plain(414, "Too many parameters"));
        if (r.method != "GET" && r.method != "HEAD" && r.method != "POST") {
            Response refused = plain(405, "Method not allowed");
            refused.headers.emplace_back("Allow", "GET, HEAD, POST");
            return answerWith(connection, server, p, refused);
        }
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &r.query);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &r.headers);
        if (r.method == "POST") {
            // A body announced too large is refused before it is read.
            const auto length = r.headers.find("content-length");
            if (length != r.headers.end() &&
                std::strtoull(length->second.c_str(), nullptr, 10) > server->limits_.formBytes)
                return answerWith(connection, server, p, plain(413, "Request too large"));
            p->form = MHD_create_post_processor(connection, 4096, formField, p);
        }
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        const std::size_t size = *uploadSize;
        *uploadSize = 0;
        if (p->answered)
            return MHD_YES;
        p->bodyBytes += size;
        // A body in chunks past the limit, or one that is no form: the connection is closed, as
        // no answer can be given before the body is read.
        if (p->bodyBytes > server->limits_.formBytes ||
            (p->form && MHD_post_process(p->form, upload, size) != MHD_YES))
            return MHD_NO;
        return MHD_YES;
    }
    if (p->later) {
        // Resumed: the answer given, or the front stopping.
        const std::shared_ptr<LaterAnswer> later = std::move(p->later);
        std::optional<Response> given = later->take();
        if (!given) {
            given = plain(503, "Service stopping");
            given->headers.emplace_back("Retry-After", "5");
        }
        return send(connection, *given, server);
    }
    if (p->answered)
        return MHD_YES;
    // Read whole: the pages may take their time (a long call's picture on a share).
    if (HttpServer::Peer* peer = peerOf(connection))
        server->peerRead(peer);
    Response answer;
    try {
        answer = server->handler_(p->request);
    } catch (const std::exception&) {
        answer = plain(500, "Internal error");
    }
    if (answer.later) {
        p->answered = true;
        p->later = std::move(answer.later);
        server->setAside(connection, *p->later);
        return MHD_YES;
    }
    return answerWith(connection, server, p, answer);
}

// Called with the request's address before the library parses its query, which it does into the
// connection's memory: a few hundred parameters use it up, and the library then answers nothing
// until the time-out. A query of more parameters than any page takes is emptied here (the
// library reads it from this same text right after), and the request is answered 414.
void* onUri(void* cls, const char* uri, MHD_Connection*) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* p = new HttpServer::Pending;
    if (char* query = uri ? const_cast<char*>(std::strchr(uri, '?')) : nullptr) {
        const std::size_t parameters =
            1 + static_cast<std::size_t>(std::count(query, query + std::strlen(query), '&'));
        if (parameters > server->limits_.queryParameters) {
            p->tooManyParameters = true;
            query[1] = '\0';
        }
    }
    return p;
}

void onCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    delete static_cast<HttpServer::Pending*>(*state);
    *state = nullptr;
    if (HttpServer::Peer* peer = peerOf(connection))
        static_cast<HttpServer*>(cls)->peerAnswered(peer);
}

void onConnection(void* cls, MHD_Connection* connection, void** context,
                  MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* peer = new HttpServer::Peer;
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            peer->fd = info->connect_fd;
        *context = peer;
        server->peerStarted(peer);
    } else if (auto* peer = static_cast<HttpServer::Peer*>(*context)) {
        server->peerClosed(peer);
        delete peer;
        *context = nullptr;
    }
}

} // namespace

HttpServer::HttpServer(Handler handler, FolderSource folders)
    : handler_(std::move(handler)), folders_(std::move(folders)) {}

void HttpServer::cut(Peer* peer) {
    // The library sees the connection end and closes it on its own thread; the descriptor stays
    // open until peerClosed, so it is never another connection's.
    if (peer->fd >= 0)
        ::shutdown(peer->fd, SHUT_RDWR);
    peer->cut = true;
}

void HttpServer::peerStarted(Peer* peer) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(peersMutex_);
    peer->since = now;
    peers_.insert(peer);
    std::size_t open = 0;
    Peer* longest = nullptr;
    for (Peer* other : peers_) {
        if (other->cut)
            continue;
        ++open;
        if (other != peer && other->waiting && (!longest || other->since < longest->since))
            longest = other;
    }
    if (open <= limits_.connections)
        return;
    // Full: the connection that has waited longest for its request makes room. A client that
    // sends its request at once is never that one; slow ones, and idle kept-alive ones, are.
    cut(longest ? longest : peer);
}

void HttpServer::peerRead(Peer* peer) {
    std::lock_guard lock(peersMutex_);
    peer->waiting = false;
}

void HttpServer::peerAnswered(Peer* peer) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(peersMutex_);
    peer->waiting = true;
    peer->since = now;
}

void HttpServer::peerClosed(Peer* peer) {
    std::lock_guard lock(peersMutex_);
    peers_.erase(peer);
}

void HttpServer::setAside(MHD_Connection* connection, LaterAnswer& later) {
    MHD_suspend_connection(connection);
    const std::shared_ptr<Aside> aside = aside_;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(aside->mutex);
        if (aside->open) {
            id = ++aside->next;
            aside->connections.emplace(id, connection);
        }
    }
    if (id == 0) {
        MHD_resume_connection(connection); // stopping: answered at once
        return;
    }
    later.whenGiven([aside, id] { aside->resume(id); });
}

void HttpServer::watchDeadlines() {
    const auto deadline = std::chrono::seconds(limits_.requestSeconds);
    std::unique_lock lock(peersMutex_);
    while (watching_) {
        peersChanged_.wait_for(lock, std::chrono::milliseconds(200));
        const auto now = std::chrono::steady_clock::now();
        for (Peer* peer : peers_)
            if (limits_.requestSeconds > 0 && peer->waiting && !peer->cut &&
                now - peer->since >= deadline)
                cut(peer);
    }
}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::admit(const std::string& client) {
    const double now = nowSeconds();
    std::lock_guard lock(rateMutex_);
    if (buckets_.size() >= kKeptAddresses) {
        // An address whose allowance has filled again is as good as new.
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            const double filled =
                it->second.tokens + (now - it->second.at) * limits_.requestsPerSecond;
            it = filled >= limits_.burst ? buckets_.erase(it) : std::next(it);
        }
    }
    auto [at, fresh] = buckets_.try_emplace(client, Bucket{limits_.burst, now});
    Bucket& b = at->second;
    if (!fresh) {
        b.tokens = std::min(limits_.burst, b.tokens + (now - b.at) * limits_.requestsPerSecond);
        b.at = now;
    }
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

std::string HttpServer::start(const HttpSetup& setup) {
    stop();
    limits_ = setup.limits;
    secure_ = !setup.certificatePem.empty() && !setup.keyPem.empty();
    const std::string where = setup.listen + " port " + std::to_string(setup.port);
    const Resolved r = resolve(setup.listen, setup.port);
    if (!r.error.empty())
        return r.error;
    const auto* sa = reinterpret_cast<const sockaddr*>(&r.address);
    // The socket is made here so that a refusal says why (a port in use, a privileged port).
    socket_ = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return "cannot listen on " + where + ": " + std::strerror(errno);
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket_, sa, r.length) != 0 || ::listen(socket_, 128) != 0) {
        std::string why = std::strerror(errno);
        if (errno == EACCES && setup.port > 0 && setup.port < 1024)
            why += " (a port below 1024 needs the capability CAP_NET_BIND_SERVICE: see "
                   "telq-archive.service)";
        ::close(socket_);
        socket_ = -1;
        return "cannot listen on " + where + ": " + why;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);

    // The library's own limit stands above ours: the connections cut to make room are still
    // counted there until their threads close them.
    const unsigned hardLimit = limits_.connections + std::max(8u, limits_.connections / 4);
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (sa->sa_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    if (secure_)
        flags |= MHD_USE_TLS;
    const MHD_OptionItem base[] = {
        {MHD_OPTION_LISTEN_SOCKET, socket_, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, limits_.threads), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.headerBytes), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, hardLimit, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.connectionsPerAddress, nullptr},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), this},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onUri), this},
    };
    std::vector<MHD_OptionItem> options(std::begin(base), std::end(base));
    if (secure_) {
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(setup.certificatePem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(setup.keyPem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    aside_ = std::make_shared<Aside>();
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, onRequest, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    // The library owns the socket from here on, whether it started or not.
    socket_ = -1;
    if (!daemon_) {
        return "cannot serve on " + where +
               (secure_ ? ": the certificate or its key cannot be used" : "");
    }
    {
        std::lock_guard lock(peersMutex_);
        watching_ = true;
    }
    watcher_ = std::thread([this] { watchDeadlines(); });
    return {};
}

void HttpServer::stop() {
    if (watcher_.joinable()) {
        {
            std::lock_guard lock(peersMutex_);
            watching_ = false;
        }
        peersChanged_.notify_all();
        watcher_.join();
    }
    if (aside_) {
        aside_->resumeAll();
        aside_.reset();
    }
    if (daemon_) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    std::lock_guard lock(rateMutex_);
    buckets_.clear();
}

} // namespace telq::web
