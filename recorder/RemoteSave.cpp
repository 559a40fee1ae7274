#include "recorder/RemoteSave.h"

#include "archive/CallRecord.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace telq {

namespace {

std::string baseName(const std::string& url) {
    const std::size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

} // namespace

RemoteSave::RemoteSave(std::string outboxFolder, std::string credentialsPath,
                       std::function<void()> notify)
    : outbox_(std::move(outboxFolder)), credentialsPath_(std::move(credentialsPath)),
      notify_(std::move(notify)) {}

RemoteSave::~RemoteSave() {
    stop();
}

void RemoteSave::stop() {
    service_.reset();
    location_.clear();
}

std::string RemoteSave::resume(const std::string& location) {
    if (service_ && location == location_)
        return {};
    stop();
    auto where = delivery::parseSaveLocation(location);
    if (!where)
        return "保存先の共有フォルダの指定が正しくありません。(" +
               delivery::withoutPassword(location) + ")";
    if (!where->remote)
        return {};
    delivery::CredentialsResult creds = delivery::readCredentials(credentialsPath_);
    if (!creds.error.empty())
        return creds.error;
    delivery::DeliveryOptions options;
    options.where = *where;
    options.credentials = creds.credentials;
    options.retargetRecord = archive::retargetCallRecord;
    // The record's digest comes from the send, which reads every byte of the recording anyway.
    options.digestRecording = [] {
        struct Sent {
            archive::Sha256 sha;
            std::optional<archive::FileDigest> digest;
            bool finished = false;
        };
        auto sent = std::make_shared<Sent>();
        return delivery::DeliveryOptions::SentDigest{
            [sent](const unsigned char* data, std::size_t size) { sent->sha.update(data, size); },
            [sent](const std::string& json) {
                if (!std::exchange(sent->finished, true))
                    sent->digest = sent->sha.finish();
                return sent->digest ? archive::withDigest(json, *sent->digest) : json;
            }};
    };
    service_ = std::make_unique<delivery::DeliveryService>(delivery::Outbox(outbox_), options);
    service_->setNotify(notify_);
    service_->start();
    location_ = location;
    return {};
}

std::string RemoteSave::urlOf(const std::string& location, const std::string& name) {
    auto where = delivery::parseSaveLocation(location);
    return where && where->remote ? where->urlOf(name)
                                  : delivery::withoutPassword(location) + "/" + name;
}

int RemoteSave::enqueue(const std::string& location, const std::string& workFile,
                        const std::string& name, std::string& url, std::size_t& waiting,
                        std::string& error,
                        const std::function<void(const std::string& outboxPath)>& addRecord) {
    error = resume(location);
    if (!service_)
        return EINVAL;
    std::string moved;
    if (int err = service_->outbox().moveIn(workFile, name, moved); err != 0)
        return err;
    url = service_->where().urlOf(moved);
    if (addRecord)
        addRecord(service_->outbox().pathOf(moved));
    waiting = service_->waiting();
    service_->kick();
    return 0;
}

int RemoteSave::rename(const std::string& fromUrl, const std::string& toUrl) {
    if (!service_)
        return ENOTCONN;
    return service_->rename(baseName(fromUrl), baseName(toUrl));
}

std::vector<delivery::DeliveryEvent> RemoteSave::takeEvents() {
    return service_ ? service_->takeEvents() : std::vector<delivery::DeliveryEvent>{};
}

std::size_t RemoteSave::waiting() const {
    return delivery::countWaiting(outbox_);
}

} // namespace telq
