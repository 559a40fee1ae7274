#pragma once
// The HTTP front on loopback with a small handler of the test's own: /echo answers what the
// front made of the request, /file/NAME?first=&length= streams that part of a file of the
// folder, /later/NAME is answered when the test gives it. The folders the front opens for streams
// record every read they are asked for.
#include "archive/Folder.h"
#include "support/ForwardingFolder.h"
#include "web/HttpServer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace telq::test {

// A real folder that notes each readAt (offset, length) it is asked for.
class NotingFolder : public ForwardingFolder {
public:
    struct Reads {
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::size_t>> parts;
        std::atomic<int> folders{0};
    };
    NotingFolder(std::unique_ptr<archive::Folder> inner, Reads& reads)
        : ForwardingFolder(std::move(inner)), reads_(reads) {
        ++reads_.folders;
    }
    bool readAt(const std::string& name, std::uint64_t offset, std::size_t length, std::string& out,
                std::uint64_t& size, std::string& error) override {
        {
            std::lock_guard lock(reads_.mutex);
            reads_.parts.emplace_back(offset, length);
        }
        return ForwardingFolder::readAt(name, offset, length, out, size, error);
    }

private:
    Reads& reads_;
};

inline web::Response echoOrFile(const web::Request& r) {
    web::Response out;
    if (r.path.rfind("/file/", 0) == 0) {
        web::FileBody body;
        body.name = r.path.substr(6);
        for (const auto& [k, v] : r.query) {
            if (k == "first")
                body.offset = std::stoull(v);
            if (k == "length")
                body.length = std::stoull(v);
        }
        out.status = 206;
        out.headers.emplace_back("Content-Type", "application/octet-stream");
        out.file = body;
        return out;
    }
    if (r.path != "/echo") {
        out.status = 404;
        out.body = "none\n";
        return out;
    }
    out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    std::string& b = out.body;
    b += "method=" + r.method + "\npath=" + r.path + "\n";
    for (const auto& [k, v] : r.query)
        b += "query:" + k + "=" + v + "\n";
    for (const auto& [k, v] : r.form)
        b += "form:" + k + "=" + v + "\n";
    for (const auto& [k, v] : r.headers)
        if (k.rfind("x-", 0) == 0 || k == "cookie")
            b += "header:" + k + "=" + v + "\n";
    b += "client=" + r.client + "\nsecure=" + (r.secure ? "1" : "0") + "\n";
    return out;
}

// The front serving `open()`'s folders with echoOrFile, counting the handler's calls.
class TestFront {
public:
    using Opener = std::function<std::unique_ptr<archive::Folder>()>;
    explicit TestFront(Opener open)
        : open_(std::move(open)),
          server_(
              [this](const web::Request& r) {
                  ++calls;
                  if (r.path.rfind("/later/", 0) == 0) {
                      web::Response out;
                      out.later = std::make_shared<web::LaterAnswer>();
                      std::lock_guard lock(laterMutex);
                      later.emplace_back(r.path.substr(7), out.later);
                      return out;
                  }
                  return echoOrFile(r);
              },
              [this]() -> std::unique_ptr<archive::Folder> {
                  auto inner = open_();
                  if (!inner)
                      return nullptr;
                  return std::make_unique<NotingFolder>(std::move(inner), reads);
              }) {}

    std::string start(web::HttpSetup setup) {
        setup.listen = "127.0.0.1";
        setup.port = 0;
        return server_.start(setup);
    }
    int port() const { return server_.port(); }
    web::HttpServer& server() { return server_; }

    std::atomic<int> calls{0};
    NotingFolder::Reads reads;
    // The /later requests the handler has seen, by name, for the test to answer.
    std::mutex laterMutex;
    std::vector<std::pair<std::string, std::shared_ptr<web::LaterAnswer>>> later;
    std::size_t waitingLater() {
        std::lock_guard lock(laterMutex);
        return later.size();
    }

private:
    Opener open_;
    web::HttpServer server_;
};

} // namespace telq::test
