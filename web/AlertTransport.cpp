/*
 * Carries finished messages out through libcurl and takes addresses apart for checking and
 * logging. sendMail and postJson each get a handle from makeEasy, add what their protocol needs,
 * and block in curl_easy_perform until the transfer ends, its time limit passes or onProgress sees
 * the stop flag. Both report through SendResult and leave any retry to the caller. parseUrl uses
 * libcurl's own parser, so an address is judged as the transfer will read it. initAlertTransport
 * has to run before the first send.
 */
#include "web/AlertTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>

namespace telq::web {

namespace {

// A receiver that answers nothing is given up on after these; the queue tries again later.
constexpr long kConnectSec = 10;
// These limit the whole transfer, connecting included; kConnectSec bounds the connecting part
// within them.
constexpr long kWebhookSec = 30;
constexpr long kMailSec = 60;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the text, so it is copied and released with curl_free. A part that the address
// lacks comes back as an empty string, the same as one that is there but empty.
std::string urlPart(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text)
        return {};
    std::string out = text;
    curl_free(text);
    return out;
}

// Goes by the text alone and looks no name up: a name other than localhost gives false even if it
// resolves to this machine. An IPv6 address must come without its brackets, as inet_pton refuses
// them.
bool isLoopback(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (host == "localhost" || host == "localhost.")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

// libcurl calls this during the transfer, and a result other than 0 makes it abort. The flag is
// atomic because another thread may set it meanwhile.
int onProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// What every transfer shares: no signals (it runs on a thread of its own), time limits, the
// authorities, a stop that ends it early, no redirects.
Easy makeEasy(const std::string& url, const char* protocols, const std::string& caFile,
              long limitSec, const std::atomic<bool>& stop, char* errors) {
    Easy c(curl_easy_init());
    if (!c)
        return c;
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Confines the handle to the caller's schemes: a mail address cannot start an HTTP request,
    // nor a webhook address an SMTP session.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSec);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, limitSec);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host being contacted, beyond being signed by a
    // known authority.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    // Progress reports are off by default; without this line onProgress would not be called and
    // `stop` would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
    // libcurl keeps this pointer, so the buffer must hold CURL_ERROR_SIZE bytes and outlive the
    // handle. Both callers declare it before the handle, which is therefore destroyed first.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    return c;
}

// The buffer has the more exact words, but not every error fills it; the general text for the code
// then stands in.
std::string failure(CURLcode rc, const char* errors) {
    return errors[0] ? std::string(errors) : std::string(curl_easy_strerror(rc));
}

// Holds a reference, not a copy: the message must stay alive and unchanged until the transfer has
// ended.
struct Upload {
    const std::string& bytes;
    std::size_t at = 0;
};

// Hands over as much as fits and remembers the place. Once everything is read n is 0, which tells
// libcurl that the upload is complete.
std::size_t readUpload(char* into, std::size_t size, std::size_t count, void* data) {
    auto* up = static_cast<Upload*>(data);
    const std::size_t n = std::min(size * count, up->bytes.size() - up->at);
    std::memcpy(into, up->bytes.data() + up->at, n);
    up->at += n;
    return n;
}

// Claims every byte as taken, since a smaller number would make libcurl fail the transfer. Without
// a callback the answer's body would go to standard output.
std::size_t dropAnswer(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

} // namespace

void initAlertTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

UrlParts parseUrl(const std::string& url) {
    UrlParts out;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // The flag lets schemes that libcurl cannot transfer through the parser, so the caller gets to
    // see the scheme and decide on it.
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        out.error = "is no address";
        return out;
    }
    out.scheme = urlPart(u.get(), CURLUPART_SCHEME);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    out.host = urlPart(u.get(), CURLUPART_HOST);
    // "[::1]" becomes "::1", the form isLoopback can read; shownUrl puts the brackets back.
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    out.port = urlPart(u.get(), CURLUPART_PORT);
    out.withUser =
        !urlPart(u.get(), CURLUPART_USER).empty() || !urlPart(u.get(), CURLUPART_PASSWORD).empty();
    out.loopback = isLoopback(out.host);
    if (out.host.empty())
        out.error = "names no host";
    return out;
}

std::string shownUrl(const std::string& url) {
    const UrlParts p = parseUrl(url);
    if (!p.error.empty())
        return "(an address that is none)";
    const std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    return p.scheme + "://" + host + (p.port.empty() ? "" : ":" + p.port);
}

SendResult sendMail(const SmtpServer& server, const std::string& to, const std::string& message,
                    const std::atomic<bool>& stop) {
    SendResult out;
    char errors[CURL_ERROR_SIZE] = {};
    Easy c = makeEasy(server.url, "smtp,smtps", server.caFile, kMailSec, stop, errors);
    if (!c) {
        out.error = "libcurl could not start a transfer";
        return out;
    }
    CURL* h = c.get();
    // The envelope's addresses go in angle brackets. They are separate from the From and To
    // headers, which are already part of `message`.
    const std::string from = "<" + server.from + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    // libcurl does not copy the list, so `rcpt` has to live until curl_easy_perform has returned.
    Slist rcpt(curl_slist_append(nullptr, ("<" + to + ">").c_str()));
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    // smtp://: STARTTLS whenever the server offers it; required where the settings say so.
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     server.requireTls ? static_cast<long>(CURLUSESSL_ALL)
                                       : static_cast<long>(CURLUSESSL_TRY));
    if (server.credentials) {
        curl_easy_setopt(h, CURLOPT_USERNAME, server.credentials->username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, server.credentials->password.c_str());
    }
    Upload up{message};
    // For SMTP, upload mode is what makes libcurl send a message, which it then draws from
    // readUpload.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const CURLcode rc = curl_easy_perform(h);
    // A refusal by the mail server also ends as an error code here, so no reply status is read
    // afterwards, unlike in postJson.
    if (rc != CURLE_OK) {
        out.error = failure(rc, errors);
        return out;
    }
    out.accepted = true;
    return out;
}

SendResult postJson(const std::string& url, const std::string& caFile, const std::string& json,
                    const std::atomic<bool>& stop) {
    SendResult out;
    char errors[CURL_ERROR_SIZE] = {};
    Easy c = makeEasy(url, "http,https", caFile, kWebhookSec, stop, errors);
    if (!c) {
        out.error = "libcurl could not start a transfer";
        return out;
    }
    CURL* h = c.get();
    // Appending to a list that has entries returns the same head, so the results of the two calls
    // below can be ignored. "Expect:" without a value removes that header, which spares a wait for
    // the receiver's "100 Continue".
    Slist headers(curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
    curl_slist_append(headers.get(), "User-Agent: telq-archive");
    curl_slist_append(headers.get(), "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and makes no copy; `json` must outlive the transfer. The explicit
    // size below means it is not measured as a C string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, dropAnswer);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        out.error = failure(rc, errors);
        return out;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // To libcurl an HTTP error status is still a completed transfer, so it has to be checked here.
    // A redirect such as 302 counts as a failure too, because none is followed.
    if (status < 200 || status > 299) {
        out.error = "the receiver answered HTTP " + std::to_string(status);
        return out;
    }
    out.accepted = true;
    return out;
}

} // namespace telq::web
