#pragma once
// A request as the web archive's pages see it and the answer they give, without the HTTP library:
// the server front fills a Request from its connection and sends the Response, streaming a file
// body from the archive folder part by part. An answer that another thread gives later (a
// password check) holds none of the front's threads while it is awaited.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telq::web {

struct Request {
    std::string method; // "GET", "HEAD", "POST"
    std::string path;   // percent-decoded, without the query: "/call/20261214-….wav/audio"
    std::multimap<std::string, std::string> query; // decoded address parameters
    std::multimap<std::string, std::string> form;  // decoded fields of a urlencoded POST
    std::map<std::string, std::string> headers;    // names in lower case: "cookie", "range"
    std::string client;                            // the peer's address
    bool secure = false;                           // came over TLS

    // The first value of a parameter, of a form field, of a cookie; empty when there is none.
    std::string param(std::string_view name) const;
    std::string field(std::string_view name) const;
    std::string cookie(std::string_view name) const;
    std::optional<std::string> header(std::string_view lowerName) const;
};

// Bytes of a file of the archive folder, sent part by part by the front.
struct FileBody {
    std::string name; // the file's name in the folder
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class LaterAnswer;

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // "Content-Type", "Set-Cookie"…
    std::string body;
    std::optional<FileBody> file; // sent instead of `body` when set
    // When set, the answer is this one's, once given; the rest of this Response is not sent.
    std::shared_ptr<LaterAnswer> later;
};

// An answer given by another thread. The front lets its connection wait without a thread of its
// own and sends the answer once it is given; a caller without a front waits for it.
class LaterAnswer {
public:
    // Once, from any thread.
    void give(Response answer);
    // `ready` is called once the answer is given, at once when it already is (on the thread
    // that gives it, or the caller's).
    void whenGiven(std::function<void()> ready);
    // The answer, once given.
    std::optional<Response> take();
    Response wait();

private:
    std::mutex mutex_;
    std::condition_variable given_;
    std::optional<Response> answer_;
    std::function<void()> ready_;
};

} // namespace telq::web
