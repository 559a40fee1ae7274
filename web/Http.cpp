/*
 * Looks up the parts of a request, and passes an answer from the thread that makes it to the one
 * that sends it. LaterAnswer guards answer and callback with one mutex, so the callback runs from
 * whichever of give and whenGiven comes second. Both take and wait empty the slot.
 */
#include "web/Http.h"

namespace telq::web {

namespace {

std::string firstOf(const std::multimap<std::string, std::string>& values, std::string_view name) {
    auto it = values.find(std::string(name));
    return it != values.end() ? it->second : std::string();
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string Request::param(std::string_view name) const {
    return firstOf(query, name);
}

std::string Request::field(std::string_view name) const {
    return firstOf(form, name);
}

std::string Request::cookie(std::string_view name) const {
    auto it = headers.find("cookie");
    if (it == headers.end())
        return {};
    // "a=1; b=2": the first pair of that name; a pair without "=" is no cookie.
    std::string_view rest = it->second;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view pair = trimBlanks(rest.substr(0, end));
        // After a ";" at the very end, substr gives an empty rest and the loop ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != name)
            continue;
        std::string_view value = trimBlanks(pair.substr(eq + 1));
        // The size check keeps a lone quote, first and last character at once, from counting as a
        // pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

std::optional<std::string> Request::header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

void LaterAnswer::give(Response answer) {
    std::function<void()> ready;
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        ready = std::move(ready_);
    }
    given_.notify_all();
    // Called after unlocking, as the callback may take the answer, which locks the same mutex.
    if (ready)
        ready();
}

void LaterAnswer::whenGiven(std::function<void()> ready) {
    {
        std::lock_guard lock(mutex_);
        // Checked and stored under one lock: an answer given in between would find no callback to
        // run.
        if (!answer_) {
            ready_ = std::move(ready);
            return;
        }
    }
    ready();
}

std::optional<Response> LaterAnswer::take() {
    std::lock_guard lock(mutex_);
    // A plain move would leave the slot set, and a second take would get a moved-from answer.
    return std::exchange(answer_, std::nullopt);
}

Response LaterAnswer::wait() {
    std::unique_lock lock(mutex_);
    given_.wait(lock, [this] { return answer_.has_value(); });
    return *std::exchange(answer_, std::nullopt);
}

} // namespace telq::web
