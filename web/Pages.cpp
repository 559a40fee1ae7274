/*
 * Builds the archive's web pages as complete HTML strings from data the caller has already
 * gathered. A page function makes one Html, lets head() and bar() open the document, writes its
 * own body, and ends with foot(), which closes the document and hands over the string. That order
 * matters, since each step closes or relies on markup the step before has opened. Values from
 * calls, users and recorders go through escaping, or through percentEncode() when they form part
 * of a path, while fixed markup goes in as it is. The functions keep no changing state between
 * calls, so a page depends only on its arguments and the process's time zone.
 */
#include "web/Pages.h"

#include "archive/RecorderStatus.h"
#include "archive/RecordingName.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

namespace telq::web {

namespace {

// Text put together piece by piece, each piece escaped unless it is markup.
class Html {
public:
    // Appends without escaping, so it is meant for markup written here, digits from number(),
    // output of percentEncode() and names from fixed sets. Anything a person or a file name can
    // shape belongs in text().
    Html& raw(std::string_view markup) {
        out_.append(markup);
        return *this;
    }
    // Escapes for element content and quoted attribute values alike, so the same call serves both
    // places. Text that is escaped already would be escaped twice: "&lt;" would become "&amp;lt;"
    // and show its entity on the page.
    Html& text(std::string_view text) {
        out_ += htmlEscape(text);
        return *this;
    }
    // Moves the string out instead of copying a whole page. The builder's content is unspecified
    // afterwards, so this is the last call on it.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Yields only digits and perhaps a minus sign, which is why its result may go to raw() as well as
// text().
std::string number(std::int64_t v) {
    return std::to_string(v);
}

// `refreshSeconds`: a page that refreshes itself; without the script, by a meta refresh.
void head(Html& h, std::string_view title, int refreshSeconds = 0) {
    h.raw("<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<meta name=\"referrer\" content=\"no-referrer\">\n<title>")
        .text(title)
        .raw(" - 通話アーカイブ</title>\n<link rel=\"stylesheet\" href=\"/static/archive.css\">\n");
    // Zero leaves the refresh out. Inside noscript it takes effect only where scripting is off, so
    // it does not reload a page that a script already keeps up to date.
    if (refreshSeconds > 0)
        h.raw("<noscript><meta http-equiv=\"refresh\" content=\"")
            .raw(number(refreshSeconds))
            .raw("\"></noscript>\n");
    h.raw("</head>\n<body>\n");
}

// Escapes both name and value, so a CSRF token or a return path can't end the attribute early. It
// must be called while a form is open, or the field is not sent.
void hidden(Html& h, std::string_view name, std::string_view value) {
    h.raw("<input type=\"hidden\" name=\"").text(name).raw("\" value=\"").text(value).raw("\">");
}

// `wide`: a table of many columns, given the window's width.
void bar(Html& h, const PageFrame& frame, bool wide = false) {
    h.raw("<header>\n<a class=\"title\" href=\"/\">通話アーカイブ</a>\n");
    // An empty user means nobody is logged in: the links, the name and the log-out form are all
    // left out. The log-in page relies on this by passing an empty frame.
    if (!frame.user.empty()) {
        if (frame.recorders)
            h.raw("<a id=\"recorders-link\" href=\"/recorders\">録音機</a>\n");
        if (frame.admin)
            h.raw("<a id=\"log-link\" href=\"/log\">アクセス記録</a>\n"
                  "<a id=\"verify-link\" href=\"/verify\">台帳の検証</a>\n");
        h.raw("<span id=\"user\">").text(frame.user).raw("</span>\n");
        // Logging out is a POST with the session's token, not a link, so that merely following or
        // prefetching a URL can't end a session.
        h.raw("<form method=\"post\" action=\"/logout\">");
        hidden(h, "csrf", frame.csrf);
        h.raw("<button id=\"logout\" type=\"submit\">ログアウト</button></form>\n");
    }
    // The main element opened here is closed by foot(); whatever a page writes has to come between
    // the two calls.
    h.raw(wide ? "</header>\n<main class=\"wide\">\n" : "</header>\n<main>\n");
}

// Closes what bar() and head() opened and empties the builder, so it comes last. The script tag
// stands at the end of the body, where the elements it works on have been parsed.
std::string foot(Html& h, bool script) {
    h.raw("</main>\n");
    if (script)
        h.raw("<script src=\"/static/archive.js\"></script>\n");
    h.raw("</body>\n</html>\n");
    return h.take();
}

// An empty error writes nothing, so pages call this unconditionally instead of testing first.
void errorBox(Html& h, std::string_view error) {
    if (error.empty())
        return;
    // The archive's messages break lines with CR LF; the box keeps the breaks (pre-line).
    std::string text(error);
    // Only the CR goes; the LF stays and makes the visible break. "a\r\nb" becomes "a\nb", two
    // lines in the box.
    std::erase(text, '\r');
    h.raw("<p id=\"error\" class=\"error\" role=\"alert\">").text(text).raw("</p>\n");
}

void noticeBox(Html& h, std::string_view notice) {
    if (!notice.empty())
        h.raw("<p id=\"notice\" class=\"notice\" role=\"status\">").text(notice).raw("</p>\n");
}

// `pages` 0: not known.
void pager(Html& h, std::size_t page, std::size_t pages, const std::string& prev,
           const std::string& next) {
    // With neither neighbour there is just one page to see, so the whole navigation is left out,
    // the page number too.
    if (prev.empty() && next.empty())
        return;
    h.raw("<nav class=\"pages\">");
    if (!prev.empty())
        h.raw("<a id=\"prev\" href=\"").text(prev).raw("\">← 前へ</a>");
    // Page 2 of 5 reads "2 / 5 ページ"; with `pages` 0 it is only "2 ページ", as for the access log,
    // whose caller passes 0.
    h.raw("<span>").text(number(static_cast<std::int64_t>(page)) +
                         (pages ? " / " + number(static_cast<std::int64_t>(pages)) : "") +
                         " ページ");
    h.raw("</span>");
    if (!next.empty())
        h.raw("<a id=\"next\" href=\"").text(next).raw("\">次へ →</a>");
    h.raw("</nav>\n");
}

// The label wraps the input and also names it by `id`; `id` and `name` are separate because the
// log page needs the id "user-filter" for a field sent as "user", "user" being the id of the name
// in the header. `extra` is written as markup, so it must be a fixed string of attributes and
// never hold a value from a request.
void input(Html& h, std::string_view label, std::string_view id, std::string_view name,
           std::string_view type, std::string_view value, std::string_view extra = {}) {
    h.raw("<label for=\"")
        .text(id)
        .raw("\">")
        .text(label)
        .raw("<input id=\"")
        .text(id)
        .raw("\" name=\"")
        .text(name)
        .raw("\" type=\"")
        .text(type)
        .raw("\" value=\"")
        .text(value)
        .raw("\"");
    if (!extra.empty())
        h.raw(" ").raw(extra);
    h.raw("></label>\n");
}

std::string talkText(const archive::CallRow& c) {
    // A negative time stands for not known. If either side is unknown the whole cell is a dash,
    // since one time without the other can't be compared.
    if (c.talkFarMs < 0 || c.talkNearMs < 0)
        return "—";
    return lengthText(c.talkFarMs) + " ／ " + lengthText(c.talkNearMs);
}

// Returns a view either of a literal or of `a` itself, so the result must not outlive the caller's
// string. An action missing from the table is shown by its stored name instead of vanishing from
// the log; a new action only needs a row here to get its label.
std::string_view actionText(std::string_view a) {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {action::kLogin, "ログイン"},
        {action::kLoginFailed, "ログイン失敗"},
        {action::kLogout, "ログアウト"},
        {action::kSearch, "検索"},
        {action::kView, "表示"},
        {action::kPlay, "再生"},
        {action::kDownload, "ダウンロード"},
        {action::kMemo, "付加情報"},
        {action::kProtect, "保護"},
        {action::kUnprotect, "保護解除"},
        {action::kUserAdd, "利用者の追加"},
        {action::kUserPasswd, "パスワードの変更"},
        {action::kUserRemove, "利用者の削除"},
        {action::kRecorderHide, "録音機を隠す"},
        {action::kLedgerVerify, "台帳の検証"},
        {action::kLedgerTrustKey, "録音機の新しい鍵を信頼"},
        {action::kExport, "証拠の書き出し"},
    };
    for (const auto& [key, text] : names)
        if (key == a)
            return text;
    return a;
}

// A lane's waveform: one vertical stroke per column from its lowest to its highest sample.
void wave(Html& h, const std::vector<archive::Peak>& peaks, double top, double height, double width,
          std::string_view cls) {
    // Also keeps the division by the number of peaks below from dividing by zero.
    if (peaks.empty())
        return;
    // The lane's middle is sample value 0. Taking 1 off the half height keeps the loudest stroke
    // inside the lane: for top 0 and height 60, mid is 30 and half 29, so full scale runs from
    // about 1 to 59.
    const double mid = top + height / 2;
    const double half = height / 2 - 1;
    const double step = width / static_cast<double>(peaks.size());
    std::string d;
    d.reserve(peaks.size() * 24);
    char part[64];
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        // The half puts each stroke in the middle of its column: 500 peaks over a width of 1000
        // give a step of 2 and strokes at x 1, 3, 5 and so on.
        const double x = (static_cast<double>(i) + 0.5) * step;
        // SVG's y grows downwards, so the highest sample gives the smaller y. With mid 30 and half
        // 29, high 16384 gives 30 - 0.5 * 29 = 15.5 and low -16384 gives 44.5.
        double y1 = mid - peaks[i].high / 32768.0 * half;
        double y2 = mid - peaks[i].low / 32768.0 * half;
        if (y2 - y1 < 0.5) { // silence still shows as a thin line
            y1 = mid - 0.25;
            y2 = mid + 0.25;
        }
        // One move and one vertical line per column, such as "M1.0 15.5V44.5". All columns share a
        // single path element, which keeps the page far smaller than an element per stroke.
        std::snprintf(part, sizeof part, "M%.1f %.1fV%.1f", x, y1, y2);
        d += part;
    }
    h.raw("<path class=\"wave ").raw(cls).raw("\" d=\"").raw(d).raw("\"/>\n");
}

void talk(Html& h, const std::vector<archive::Segment>& segments, std::int64_t durationMs,
          double top, double height, double width, std::string_view cls) {
    // A call without a length has no scale to place segments on, and the divisions below would be
    // by zero.
    if (durationMs <= 0)
        return;
    char rect[160];
    for (const auto& [from, to] : segments) {
        // Segments are cut to the call's length so that no box leaves the picture. In a call of
        // 60000 ms a segment from 59000 to 61000 becomes 59000 to 60000, drawn at x 983.3 with
        // width 16.7; one wholly outside ends up empty and is skipped.
        const std::int64_t a = std::clamp<std::int64_t>(from, 0, durationMs);
        const std::int64_t b = std::clamp<std::int64_t>(to, 0, durationMs);
        if (b <= a)
            continue;
        const double x = width * static_cast<double>(a) / static_cast<double>(durationMs);
        // A very short segment keeps a visible width: 10 ms of 60000 would be 0.17 units wide and
        // is drawn 0.5 wide. The data attributes still carry the exact times.
        const double w =
            std::max(0.5, width * static_cast<double>(b - a) / static_cast<double>(durationMs));
        // The class is a view with no guaranteed terminator, hence the length given to the format.
        // With the lanes pictureSvg() passes, the text apart from the two times takes about 107
        // characters, so 160 holds even two 19-digit times. snprintf cuts longer text silently, so
        // a longer format or class needs a larger buffer.
        std::snprintf(rect, sizeof rect,
                      "<rect class=\"talk %.*s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                      "height=\"%.1f\" data-start-ms=\"%lld\" data-end-ms=\"%lld\"/>\n",
                      static_cast<int>(cls.size()), cls.data(), x, top, w, height,
                      static_cast<long long>(a), static_cast<long long>(b));
        h.raw(rect);
    }
}

} // namespace

// Works byte by byte, which is sound for UTF-8: every byte of a multibyte character is 0x80 or
// above and can't equal one of the five characters replaced here. Both kinds of quote are escaped,
// so the result fits in attributes quoted either way.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Keeps only the unreserved characters of a URI and encodes every other byte, the slash too, so a
// file name stays one path segment: "a/b" becomes "a%2Fb" and "田" becomes "%E7%94%B0". The result
// holds nothing that HTML would read as markup, so it may go to raw().
std::string percentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The bytes must be unsigned: where char is signed, a byte of a Japanese name would be
    // negative and the shift would give a negative index into the digits.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Shows the time in the process's own time zone, so the zone the service runs under decides what
// every page says. localtime_r fills a local buffer, where localtime would share one between
// threads.
std::string dateTimeText(std::int64_t t) {
    const auto time = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
    return text;
}

// Whole seconds, cut and not rounded, with a negative length taken as 0. 65999 ms is 65 s and
// reads "1:05"; 3725000 ms is 3725 s and reads "1:02:05". Hours appear only from 3600 s on, and
// minutes are padded only after an hour.
std::string lengthText(std::int64_t ms) {
    const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    return text;
}

// Shown again after a failed attempt with `message` set: the user name is filled in from `user`,
// while the password field starts empty each time and so the password is never sent back in a
// page. `next` travels as a hidden field and is left out when empty.
std::string loginPage(std::string_view csrf, std::string_view next, std::string_view user,
                      std::string_view message) {
    Html h;
    head(h, "ログイン");
    bar(h, {});
    h.raw("<form class=\"login\" method=\"post\" action=\"/login\">\n<h1>ログイン</h1>\n");
    errorBox(h, message);
    hidden(h, "csrf", csrf);
    if (!next.empty())
        hidden(h, "next", next);
    h.raw("\n");
    input(h, "ユーザー名", "user", "user", "text", user,
          "autocomplete=\"username\" autocapitalize=\"none\" required");
    input(h, "パスワード", "password", "password", "password", "",
          "autocomplete=\"current-password\" required");
    h.raw("<button id=\"login\" class=\"primary\" type=\"submit\">ログイン</button>\n</form>\n");
    return foot(h, false);
}

// The search is a GET form, so a result can be bookmarked and reloaded without sending anything
// twice. The filters are written back into their fields, including the ones that caused
// `list.error`, so the user can correct them. The count is `list.total`, not the number of rows on
// this page.
std::string listPage(const PageFrame& frame, const ListPage& list) {
    Html h;
    head(h, "通話一覧");
    bar(h, frame);
    h.raw("<h1>通話一覧</h1>\n");
    h.raw("<form id=\"search-form\" class=\"filters\" method=\"get\" action=\"/\" "
          "role=\"search\">\n");
    input(h, "検索", "q", "q", "search", list.q, "placeholder=\"付加情報・内線・PC・日時\"");
    input(h, "開始日", "from", "from", "date", list.from, "placeholder=\"YYYY-MM-DD\"");
    input(h, "終了日", "to", "to", "date", list.to, "placeholder=\"YYYY-MM-DD\"");
    input(h, "内線", "ext", "ext", "text", list.ext, "inputmode=\"numeric\"");
    input(h, "PC", "pc", "pc", "text", list.pc, "autocapitalize=\"none\"");
    h.raw("<button id=\"search\" class=\"primary\" type=\"submit\">検索</button>\n</form>\n");
    errorBox(h, list.error);
    h.raw("<p id=\"count\" class=\"muted\">")
        .text(number(static_cast<std::int64_t>(list.total)))
        .raw(" 件</p>\n");
    h.raw("<div class=\"scroll\">\n<table id=\"calls\">\n<thead><tr><th scope=\"col\">日時</th>"
          "<th scope=\"col\">長さ</th><th scope=\"col\">付加情報</th><th scope=\"col\">内線</th>"
          "<th scope=\"col\">話した時間（相手／自分）</th><th scope=\"col\">PC</th></tr></thead>"
          "\n<tbody>\n");
    for (const archive::CallRow& c : list.rows) {
        h.raw(c.isProtected ? "<tr class=\"call protected\">" : "<tr class=\"call\">")
            .raw("<td><a class=\"call-link\" href=\"/call/")
            .raw(percentEncode(c.name))
            .raw("\">")
            .text(dateTimeText(c.start))
            .raw("</a>");
        if (c.isProtected)
            h.raw(" <span class=\"mark protected-mark\" title=\"保護されています\">保護</span>");
        h.raw("</td><td class=\"num\">")
            .text(lengthText(c.durationMs))
            .raw("</td><td class=\"memo\">")
            .text(c.memo)
            .raw("</td><td>")
            .text(c.extension)
            .raw("</td><td class=\"num\">")
            .text(talkText(c))
            .raw("</td><td>")
            .text(c.pc)
            .raw("</td></tr>\n");
    }
    h.raw("</tbody>\n</table>\n</div>\n");
    if (list.rows.empty())
        h.raw("<p id=\"none\">該当する通話はありません。</p>\n");
    pager(h, list.page, list.pages, list.prevHref, list.nextHref);
    return foot(h, false);
}

// Only numbers and fixed class names go in, so the result is ready markup that callPage() inserts
// unescaped. `picture` may be null: the lanes and the talk boxes are then drawn without a
// waveform.
std::string pictureSvg(std::int64_t durationMs, const archive::CallPicture* picture,
                       const std::vector<archive::Segment>& far,
                       const std::vector<archive::Segment>& near) {
    // The same geometry is written out in the markup below: two lanes of 60 and a gap of 10 make
    // the viewBox height 130, and the near lane starts at 70. Change the constants and the
    // literals together.
    constexpr double kWidth = 1000, kLane = 60, kGap = 10;
    Html h;
    h.raw("<svg id=\"picture\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1000 130\" "
          "preserveAspectRatio=\"none\" role=\"img\" aria-label=\"通話の波形（上：相手、下："
          "自分）。クリックした位置から再生します\" data-duration-ms=\"")
        .raw(number(durationMs))
        .raw("\">\n");
    h.raw("<rect class=\"lane far\" x=\"0\" y=\"0\" width=\"1000\" height=\"60\"/>\n"
          "<rect class=\"lane near\" x=\"0\" y=\"70\" width=\"1000\" height=\"60\"/>\n");
    // Later SVG elements are painted over earlier ones, so the order is lanes, talk boxes,
    // waveforms and last the cursor. Waves written before the boxes would be covered by them
    // wherever someone speaks, if the boxes are opaque.
    talk(h, far, durationMs, 0, kLane, kWidth, "far");
    talk(h, near, durationMs, kLane + kGap, kLane, kWidth, "near");
    if (picture) {
        wave(h, picture->far, 0, kLane, kWidth, "far");
        wave(h, picture->near, kLane + kGap, kLane, kWidth, "near");
    }
    h.raw("<line class=\"cursor\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"130\"/>\n</svg>\n");
    return h.take();
}

// The `may` flags decide which controls are written: the download link, the two edit forms and the
// export form. `call.pictureSvg` is inserted as markup, so it must already be finished SVG such as
// pictureSvg() returns, not text.
std::string callPage(const PageFrame& frame, const CallPage& call) {
    const archive::CallRow& c = call.row;
    // Encoded once here and then written with raw() into every address of the page: audio, play,
    // download, memo, protect and export.
    const std::string base = "/call/" + percentEncode(c.name);
    Html h;
    head(h, dateTimeText(c.start) + " の通話");
    bar(h, frame);
    h.raw("<p><a id=\"back\" href=\"/\">← 通話一覧</a></p>\n<h1>")
        .text(dateTimeText(c.start))
        .raw(" の通話</h1>\n");
    errorBox(h, call.error);
    noticeBox(h, call.notice);
    // The sound and its picture first: on a phone they come before the details.
    h.raw("<div class=\"picture\"><div class=\"lanes\" aria-hidden=\"true\"><span>相手</span>"
          "<span>自分</span></div>\n")
        .raw(call.pictureSvg)
        .raw("</div>\n");
    // Nothing of the sound is fetched before play is pressed: the play is noted when it is
    // pressed (archive.js posts to data-play), not when the page is opened.
    h.raw("<div class=\"player\">\n<audio id=\"player\" controls preload=\"none\" src=\"")
        .raw(base)
        .raw("/audio\" data-play=\"")
        .raw(base)
        .raw("/play\"></audio>\n<label for=\"speed\">速度 <select id=\"speed\">"
             "<option value=\"1.0\" selected>1.0 倍</option>"
             "<option value=\"1.25\">1.25 倍</option>"
             "<option value=\"1.5\">1.5 倍</option>"
             "<option value=\"2.0\">2.0 倍</option></select></label>\n");
    if (call.mayDownload)
        h.raw("<a id=\"download\" href=\"")
            .raw(base)
            .raw("/download\" download>ダウンロード</a>\n");
    h.raw("</div>\n");

    h.raw("<dl class=\"facts\">\n<dt>日時</dt><dd id=\"start\">")
        .text(dateTimeText(c.start))
        .raw("</dd>\n<dt>長さ</dt><dd id=\"length\">")
        .text(lengthText(c.durationMs))
        .raw("</dd>\n<dt>付加情報</dt><dd id=\"call-memo\">")
        .text(c.memo)
        .raw("</dd>\n<dt>内線</dt><dd id=\"extension\">")
        .text(c.extension)
        .raw("</dd>\n<dt>PC</dt><dd id=\"pc\">")
        .text(c.pc)
        .raw("</dd>\n<dt>話した時間（相手／自分）</dt><dd id=\"talk\">")
        .text(talkText(c))
        .raw("</dd>\n<dt>保護</dt><dd><span id=\"protected\" data-on=\"")
        .raw(call.isProtected ? "1" : "0")
        .raw("\">")
        .text(call.isProtected ? "保護" : "なし")
        .raw("</span></dd>\n<dt>ファイル</dt><dd id=\"file\" class=\"file-name\">")
        .text(c.name)
        .raw("</dd>\n</dl>\n");

    // The memo field is filled from `call.memo` while the facts above show the row's memo, so the
    // two can differ, for instance to keep an entry next to an error. Browsers count maxlength in
    // UTF-16 units, not in bytes.
    if (call.mayEdit) {
        h.raw("<form id=\"memo-form\" class=\"edit\" method=\"post\" action=\"")
            .raw(base)
            .raw("/memo\">");
        hidden(h, "csrf", frame.csrf);
        h.raw("\n<label for=\"memo\">付加情報</label>"
              "<input id=\"memo\" name=\"memo\" type=\"text\" maxlength=\"64\" value=\"")
            .text(call.memo)
            .raw("\">\n<button id=\"save-memo\" type=\"submit\">登録</button>\n</form>\n");
        h.raw("<form id=\"protect-form\" class=\"edit\" method=\"post\" action=\"")
            .raw(base)
            .raw("/protect\">");
        hidden(h, "csrf", frame.csrf);
        // Sends the state wanted, not a request to toggle: a protected call's form carries "0", an
        // unprotected one's "1". Sending the same form twice therefore asks for the same state, as
        // the button's text says.
        hidden(h, "on", call.isProtected ? "0" : "1");
        h.raw("\n<button id=\"protect\" type=\"submit\">")
            .text(call.isProtected ? "保護を外す" : "保護する")
            .raw("</button>\n</form>\n");
    }
    if (call.mayExport) {
        // A POST, with the form's token: the export is logged, and no other site may make one.
        h.raw("<form id=\"export-form\" class=\"edit\" method=\"post\" action=\"")
            .raw(base)
            .raw("/export\">");
        hidden(h, "csrf", frame.csrf);
        h.raw("\n<button id=\"export\" type=\"submit\">証拠として書き出す（ZIP）</button>\n"
              "<span class=\"hint\">音声、記録、台帳の署名付きの行、アクセス記録と確かめ方"
              "の説明を一つの ZIP ファイルにします。</span>\n</form>\n");
    }
    return foot(h, true);
}

namespace {

// A call as a person knows it, "2026/12/14 10:00:00 田中様", its file's name in the title; a
// name that is no recording's as it is.
void callName(Html& h, std::string_view file) {
    // The parse decides what is shown: a name that parses gives its start time and, if it has one,
    // a space and its memo; any other name is printed whole, so odd entries in the log stay
    // readable.
    const std::optional<archive::RecordingName> name = archive::parseRecordingName(file);
    h.raw("<span class=\"call-name\" title=\"").text(file).raw("\">");
    if (name)
        h.text(dateTimeText(archive::startTime(*name)) +
               (name->memo.empty() ? "" : " " + name->memo));
    else
        h.text(file);
    h.raw("</span>");
}

} // namespace

std::string logPage(const PageFrame& frame, const LogPage& log) {
    Html h;
    head(h, "アクセス記録");
    bar(h, frame);
    h.raw("<h1>アクセス記録</h1>\n<form id=\"log-form\" class=\"filters\" method=\"get\" "
          "action=\"/log\">\n");
    input(h, "開始日", "since", "since", "date", log.since, "placeholder=\"YYYY-MM-DD\"");
    input(h, "終了日", "until", "until", "date", log.until, "placeholder=\"YYYY-MM-DD\"");
    input(h, "ユーザー", "user-filter", "user", "text", log.user, "autocapitalize=\"none\"");
    input(h, "通話のファイル", "call", "call", "text", log.call);
    h.raw("<button id=\"log-search\" class=\"primary\" type=\"submit\">表示</button>\n"
          "</form>\n");
    errorBox(h, log.error);
    h.raw("<p id=\"count\" class=\"muted\">");
    // Past the first page an empty result means only that this page has no entries, so the message
    // differs. The branch also keeps the size minus 1 below from wrapping round: with first 51 and
    // 50 entries the range reads "51–100".
    if (log.entries.empty())
        h.text(log.page > 1 ? "このページに記録はありません。" : "記録はありません。");
    else
        h.text(number(static_cast<std::int64_t>(log.first)) + "–" +
               number(static_cast<std::int64_t>(log.first + log.entries.size() - 1)) +
               " 件目（新しい順）");
    h.raw("</p>\n");
    h.raw("<div class=\"scroll\">\n<table id=\"log\">\n<thead><tr><th scope=\"col\">日時</th>"
          "<th scope=\"col\">ユーザー</th><th scope=\"col\">接続元</th><th scope=\"col\">操作</th>"
          "<th scope=\"col\">通話</th><th scope=\"col\">内容</th></tr></thead>\n<tbody>\n");
    for (const AccessEntry& e : log.entries) {
        // A memo's new name is shown by its memo, as the call is.
        const bool renamed = e.action == action::kMemo && archive::parseRecordingName(e.detail);
        // Joins the query, the target and the detail with single spaces, skipping empty parts,
        // then adds the count of a repeated entry. A query "201" with count 3 reads "201 ×3"; with
        // nothing before it, only "×3".
        std::string what = e.query;
        for (const std::string* part : {&e.target, renamed ? nullptr : &e.detail})
            if (part && !part->empty())
                what += (what.empty() ? "" : " ") + *part;
        if (e.count > 1)
            what += (what.empty() ? "×" : " ×") + std::to_string(e.count);
        h.raw("<tr class=\"entry\" data-action=\"")
            .text(e.action)
            .raw("\"><td>")
            .text(dateTimeText(e.time))
            .raw("</td><td>")
            .text(e.user)
            .raw("</td><td>")
            .text(e.client)
            .raw("</td><td>")
            .text(actionText(e.action))
            .raw("</td><td>");
        if (!e.call.empty()) {
            // A link to the call's own entries: the log keeps the name it had then.
            h.raw("<a class=\"call-entries\" href=\"")
                .text("/log?call=" + percentEncode(e.call))
                .raw("\">");
            callName(h, e.call);
            h.raw("</a>");
        }
        h.raw("</td><td class=\"memo\">").text(what);
        if (renamed) {
            // The name can be parsed again without a check because `renamed` is true only when it
            // parsed before. An empty new memo means it was removed, which gets words of its own
            // instead of an arrow to nothing.
            const std::string memo = archive::parseRecordingName(e.detail)->memo;
            h.raw(what.empty() ? "" : " ")
                .raw("<span class=\"new-name\" title=\"")
                .text(e.detail)
                .raw("\">")
                .text(memo.empty() ? "付加情報なし" : "→ " + memo)
                .raw("</span>");
        }
        h.raw("</td></tr>\n");
    }
    h.raw("</tbody>\n</table>\n</div>\n");
    pager(h, log.page, 0, log.prevHref, log.nextHref);
    return foot(h, false);
}

// Uses the largest unit that fits and cuts the rest: 59 stays seconds, 3599 gives 59 minutes,
// 86399 gives 23 hours. A negative age, as when a recorder's clock runs ahead of the server's,
// counts as 0 seconds.
std::string agoText(std::int64_t seconds) {
    if (seconds < 0)
        seconds = 0;
    if (seconds < 60)
        return number(seconds) + " 秒前";
    if (seconds < 3600)
        return number(seconds / 60) + " 分前";
    if (seconds < 86400)
        return number(seconds / 3600) + " 時間前";
    return number(seconds / 86400) + " 日前";
}

namespace {

// "12.3 GB", "850 MB"; "—" when not known.
std::string bytesText(std::int64_t bytes) {
    if (bytes < 0)
        return "—";
    char text[32];
    // Decimal units, a GB being 10^9 bytes. Megabytes are cut, not rounded, so 850999999 reads
    // "850 MB" and anything under a million "0 MB".
    if (bytes >= 1000000000)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%lld MB", static_cast<long long>(bytes / 1000000));
    return text;
}

// A time near `now` as short as it reads: "09:05" today, "12/14 09:05" this year, else with
// the year.
std::string shortTime(std::time_t t, std::time_t now) {
    std::tm tm{}, today{};
    ::localtime_r(&t, &tm);
    ::localtime_r(&now, &today);
    char text[32];
    // The year is compared first because the day of the year alone would take the same day of
    // another year for today. Days are calendar days in local time: at 00:10, a time of 23:50 the
    // evening before already shows its date.
    const char* format = tm.tm_year != today.tm_year   ? "%Y/%m/%d %H:%M"
                         : tm.tm_yday != today.tm_yday ? "%m/%d %H:%M"
                                                       : "%H:%M";
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// Gives the local day in the form recorderRow() compares with a status record's `today`; another
// format would make every recorder's count for today read 0.
std::string dayText(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// Writes one table row from three sources: the recorder's view, its status record, which may be
// missing, and the texts and last call prepared in `row`. Each cell falls back to a dash when what
// it needs is missing, so a recorder whose record can't be read still gets a full row.
void recorderRow(Html& h, const PageFrame& frame, const RecordersPage& p, const RecorderRow& row) {
    const RecorderView& v = row.view;
    const archive::RecorderStatus* s = v.status ? &*v.status : nullptr;
    std::vector<Condition> held;
    for (Condition c : kConditions)
        if (v.holds(c))
            held.push_back(c);
    // Newest condition first; the stable sort leaves conditions with equal times in the order of
    // kConditions, so the list doesn't jump between refreshes. The dereference needs holds(c) to
    // be true only where `since` has a time for c.
    std::stable_sort(held.begin(), held.end(), [&](Condition a, Condition b) {
        return *v.since[static_cast<std::size_t>(a)] > *v.since[static_cast<std::size_t>(b)];
    });
    // Marks only the state text. The row's own "trouble" class follows from the conditions held,
    // so one can be set without the other, as when the recorder isn't running but no condition
    // holds.
    const bool bad = v.holds(Condition::Silent) || !s || !s->running || !s->adapter;
    h.raw(held.empty() ? "<tr class=\"recorder\"" : "<tr class=\"recorder trouble\"")
        .raw(" data-pc=\"")
        .text(v.pc)
        .raw("\"><td class=\"pc\">")
        .text(v.pc)
        .raw("</td><td class=\"extension\">")
        .text(s && !s->extension.empty() ? s->extension : "—")
        .raw(bad ? "</td><td><span class=\"state bad\">" : "</td><td><span class=\"state\">")
        .text(v.state)
        .raw("</span>");
    if (!v.statusError.empty())
        h.raw("<div class=\"status-error muted\">記録を読めません：")
            .text(v.statusError)
            .raw("</div>");
    h.raw("</td><td class=\"reported\" title=\"")
        .text(dateTimeText(v.reportedAt))
        .raw("\">")
        .text(agoText(static_cast<std::int64_t>(p.now) - v.reportedAt))
        .raw("</td><td class=\"num today\">");
    // The count belongs to the day the recorder wrote with it. If that day isn't the server's
    // today, as after midnight before a new report, the count is an old one and 0 is shown.
    if (s)
        h.text(number(s->today == dayText(p.now) ? s->callsToday : 0));
    else
        h.text("—");
    h.raw("</td><td class=\"last-call\">");
    const std::optional<std::time_t> saved =
        s ? archive::parseIsoTime(s->lastCallTime) : std::nullopt;
    // A call the archive has is preferred because it can be linked. Next comes the time from the
    // status record, shown without a link, and last a dash when neither exists or the time doesn't
    // parse.
    if (!row.lastCallName.empty())
        h.raw("<a class=\"last-call-link\" href=\"/call/")
            .raw(percentEncode(row.lastCallName))
            .raw("\" title=\"")
            .text(dateTimeText(row.lastCallStart))
            .raw("\">")
            .text(shortTime(row.lastCallStart, p.now))
            .raw("</a>");
    else if (saved) // saved since it started, not in the folder yet
        h.raw("<span title=\"")
            .text(dateTimeText(*saved))
            .raw("\">")
            .text(shortTime(*saved, p.now))
            .raw("</span>");
    else
        h.text("—");
    h.raw("</td><td class=\"outbox\">");
    // Three cases are kept apart: no status record gives a dash, an empty outbox says so in words,
    // and a waiting one gives the count. The age of the oldest item is added only if its time
    // parses.
    if (!s)
        h.text("—");
    else if (s->outboxCount == 0)
        h.text("なし");
    else {
        h.text(number(s->outboxCount) + " 件");
        if (const auto oldest = archive::parseIsoTime(s->outboxOldest))
            h.raw("<div class=\"muted\" title=\"")
                .text(dateTimeText(*oldest))
                .raw("\">")
                .text("最も古いもの " + agoText(static_cast<std::int64_t>(p.now) - *oldest))
                .raw("</div>");
    }
    h.raw("</td><td class=\"free\">");
    // A negative figure means not known. Each of the two is shown only when known, and the dash
    // appears only if both are missing.
    if (!s || (s->workFreeBytes < 0 && s->saveFreeBytes < 0))
        h.text("—");
    else {
        if (s->workFreeBytes >= 0)
            h.raw("<div>").text("作業 " + bytesText(s->workFreeBytes)).raw("</div>");
        if (s->saveFreeBytes >= 0)
            h.raw("<div>").text("保存先 " + bytesText(s->saveFreeBytes)).raw("</div>");
    }
    h.raw("</td><td class=\"conditions\">");
    if (!held.empty()) {
        h.raw("<ul>");
        // A silent recorder whose state reads "停止" gets that word as its mark in place of the
        // usual label. The test compares the displayed text, so it must change together with the
        // wording of the state. conditionName() is written unescaped and must stay free of markup
        // characters.
        for (Condition c : held)
            h.raw("<li data-condition=\"")
                .raw(conditionName(c))
                .raw("\"><span class=\"mark condition-mark\">")
                .text(c == Condition::Silent && v.state == "停止" ? std::string_view("停止")
                                                                  : conditionLabel(c))
                .raw("</span> ")
                .text(row.texts[static_cast<std::size_t>(c)])
                .raw(" <span class=\"since muted\" title=\"")
                .text(dateTimeText(*v.since[static_cast<std::size_t>(c)]))
                .raw("\">")
                .text(shortTime(*v.since[static_cast<std::size_t>(c)], p.now) + " から")
                .raw("</span></li>");
        h.raw("</ul>");
    }
    // The button appears only for a user who may hide recorders and once the last report is at
    // least kHideAfterSeconds old, so a recorder that still reports isn't offered for hiding.
    if (p.mayHide && static_cast<std::int64_t>(p.now) - v.reportedAt >= kHideAfterSeconds) {
        h.raw("<form class=\"hide\" method=\"post\" action=\"/recorders/hide\">");
        hidden(h, "csrf", frame.csrf);
        hidden(h, "pc", v.pc);
        h.raw("<button class=\"hide-button\" type=\"submit\">一覧から隠す</button></form>");
    }
    h.raw("</td></tr>\n");
}

} // namespace

std::string recordersPage(const PageFrame& frame, const RecordersPage& p) {
    Html h;
    head(h, "録音機の状態", kRecordersRefreshSeconds);
    bar(h, frame, true);
    h.raw("<h1>録音機の状態</h1>\n");
    // The notice stands before the live block and the error inside it, so a refresh of that block
    // replaces the error but leaves the notice where it is.
    noticeBox(h, p.notice);
    // What archive.js takes anew from the page every few seconds.
    h.raw("<div id=\"recorders-live\" data-refresh=\"")
        .raw(number(kRecordersRefreshSeconds))
        .raw("\">\n");
    errorBox(h, p.error);
    // Counts recorders, not conditions: one with three conditions adds 1, since any_of gives a
    // bool. A recorder has trouble here when at least one entry of `since` is set.
    std::size_t trouble = 0;
    for (const RecorderRow* row : p.rows)
        trouble += std::any_of(row->view.since.begin(), row->view.since.end(),
                               [](const auto& s) { return s.has_value(); });
    h.raw("<p id=\"recorder-count\" class=\"muted\">")
        .text(number(static_cast<std::int64_t>(p.rows.size())) + " 台（問題あり " +
              number(static_cast<std::int64_t>(trouble)) + " 台）・" + dateTimeText(p.now) +
              " 現在")
        .raw("</p>\n");
    // An empty list has two meanings, and `known` tells them apart: the records were read and none
    // reports, or they haven't been read yet.
    if (p.rows.empty()) {
        h.raw("<p id=\"none\">")
            .text(p.known ? "状態を報告している録音機はありません。"
                          : "録音機の記録をまだ読んでいません。")
            .raw("</p>\n");
    } else {
        h.raw("<div class=\"scroll\">\n<table id=\"recorders\">\n<thead><tr>"
              "<th scope=\"col\">PC</th><th scope=\"col\">内線</th><th scope=\"col\">状態</th>"
              "<th scope=\"col\">最後の報告</th><th scope=\"col\">今日の通話</th>"
              "<th scope=\"col\">最後の通話</th><th scope=\"col\">送信待ち</th>"
              "<th scope=\"col\">空き容量</th><th scope=\"col\">問題</th></tr></thead>\n"
              "<tbody>\n");
        for (const RecorderRow* row : p.rows)
            recorderRow(h, frame, p, *row);
        h.raw("</tbody>\n</table>\n</div>\n");
    }
    if (p.hidden > 0)
        h.raw("<p id=\"hidden-count\" class=\"muted\">")
            .text("ほかに一覧から隠している録音機が " +
                  number(static_cast<std::int64_t>(p.hidden)) +
                  " 台あります（報告があればまた表示されます）。")
            .raw("</p>\n");
    h.raw("</div>\n");
    return foot(h, true);
}

// The switch has no default, so a compiler that warns of unhandled enumerators points here when a
// kind is added. The empty text after it serves only a value outside the enumeration.
std::string_view findingLabel(archive::FindingKind kind) {
    switch (kind) {
    case archive::FindingKind::Missing:
        return "通話がない";
    case archive::FindingKind::Altered:
        return "改変";
    case archive::FindingKind::Unknown:
        return "台帳にない録音";
    case archive::FindingKind::Gap:
        return "台帳の欠け";
    case archive::FindingKind::Forged:
        return "署名の不一致";
    case archive::FindingKind::Unexplained:
        return "理由のない録音なし";
    }
    return "";
}

// Shows the state of the last run, the button for a new one, and then the results. `run.error`
// means the check as a whole failed and holds the results back; `run.errors` lists single things
// that couldn't be read, and the results still follow.
std::string verifyPage(const PageFrame& frame, const VerifyPage& p) {
    const LedgerRunView& v = p.run;
    Html h;
    head(h, "台帳の検証", v.running ? kRecordersRefreshSeconds : 0);
    bar(h, frame, true);
    h.raw("<h1>台帳の検証</h1>\n");
    noticeBox(h, p.notice);
    h.raw("<p id=\"verify-last\">");
    // The time and figures of a run are used only once one has finished. Adding 0.5 before the
    // cast rounds the duration to the nearest second: 12.6 reads 13, 12.4 reads 12.
    if (!v.ran)
        h.text("まだ検証していません。");
    else
        h.text("最後の検証：" + dateTimeText(v.at) + "（" +
               number(static_cast<std::int64_t>(v.seconds + 0.5)) + " 秒、台帳 " +
               number(static_cast<std::int64_t>(v.ledgers.size())) + " 件）");
    h.raw("</p>\n");
    if (v.running)
        h.raw("<p id=\"verify-running\" class=\"muted\">検証しています…</p>\n");
    // Zero means no run is scheduled; without the test the page would show the epoch as the next
    // time.
    if (v.next)
        h.raw("<p id=\"verify-next\" class=\"muted\">")
            .text("次の定時の検証：" + dateTimeText(v.next))
            .raw("</p>\n");
    h.raw("<form method=\"post\" action=\"/verify/run\">");
    hidden(h, "csrf", frame.csrf);
    h.raw("<button id=\"verify-run\" type=\"submit\">今すぐ検証する</button></form>\n");
    if (!v.error.empty())
        errorBox(h, "検証できませんでした：" + v.error);
    else if (!v.errors.empty()) {
        // Each failure goes on a line of its own, joined with LF, because the error box keeps line
        // breaks.
        std::string text = "読めなかったものがあり、すべては検証できませんでした：";
        for (const std::string& e : v.errors)
            text += "\n" + e;
        errorBox(h, text);
    }
    if (v.ran && v.error.empty()) {
        h.raw("<h2>見つかったこと</h2>\n");
        if (v.findings.empty()) {
            h.raw("<p id=\"verify-clean\">")
                .text("すべての通話が台帳と一致しています。")
                .raw("</p>\n");
        } else {
            h.raw("<p id=\"finding-count\">")
                .text(number(static_cast<std::int64_t>(v.findings.size())) + " 件")
                .raw("</p>\n<div class=\"scroll\">\n<table id=\"findings\">\n<thead><tr>"
                     "<th scope=\"col\">種類</th><th scope=\"col\">PC</th>"
                     "<th scope=\"col\">番号</th><th scope=\"col\">日</th>"
                     "<th scope=\"col\">通話</th><th scope=\"col\">内容</th></tr></thead>\n"
                     "<tbody>\n");
            // The kind appears twice, as the Japanese label and as its fixed name, which is also
            // the row's data-kind. A `seq` of 0 stands for no entry number and leaves the cell
            // empty.
            for (const archive::Finding& f : v.findings) {
                h.raw("<tr class=\"finding\" data-kind=\"")
                    .text(archive::findingKindName(f.kind))
                    .raw("\"><td>")
                    .text(findingLabel(f.kind))
                    .raw(" <span class=\"muted\">")
                    .text(archive::findingKindName(f.kind))
                    .raw("</span></td><td>")
                    .text(f.pc)
                    .raw("</td><td>")
                    .text(f.seq ? number(static_cast<std::int64_t>(f.seq)) : std::string())
                    .raw("</td><td>")
                    .text(f.day)
                    .raw("</td><td>")
                    .text(f.call)
                    .raw("</td><td>")
                    .text(f.detail)
                    .raw("</td></tr>\n");
            }
            h.raw("</tbody>\n</table>\n</div>\n");
        }
        h.raw("<h2>録音機と日ごとの通話</h2>\n");
        if (v.summary.empty()) {
            h.raw("<p id=\"summary-none\">")
                .text("台帳に保存された通話はありません。")
                .raw("</p>\n");
        } else {
            h.raw("<div class=\"scroll\">\n<table id=\"summary\">\n<thead><tr>"
                  "<th scope=\"col\">PC</th><th scope=\"col\">日</th>"
                  "<th scope=\"col\">保存</th><th scope=\"col\">あり</th>"
                  "<th scope=\"col\">規則で削除</th><th scope=\"col\">変換</th></tr></thead>\n"
                  "<tbody>\n");
            for (const archive::DaySummary& s : v.summary)
                h.raw("<tr><td>")
                    .text(s.pc)
                    .raw("</td><td>")
                    .text(s.day)
                    .raw("</td><td>")
                    .text(number(s.saved))
                    .raw("</td><td>")
                    .text(number(s.present))
                    .raw("</td><td>")
                    .text(number(s.deleted))
                    .raw("</td><td>")
                    .text(number(s.converted))
                    .raw("</td></tr>\n");
            h.raw("</tbody>\n</table>\n</div>\n");
        }
    }
    return foot(h, false);
}

// Says "call or page" without telling which, so one text serves an unknown address and a call that
// isn't there. It sets no status; the caller has to answer with the right one.
std::string notFoundPage(const PageFrame& frame) {
    return messagePage(frame, "見つかりません", "この通話またはページはありません。");
}

// The shared frame for pages that only say something. Title and message are both escaped, so they
// may quote a request's own text, but markup in them would show as characters.
std::string messagePage(const PageFrame& frame, std::string_view title, std::string_view message) {
    Html h;
    head(h, title);
    bar(h, frame);
    h.raw("<h1>").text(title).raw("</h1>\n<p id=\"message\">").text(message).raw("</p>\n");
    h.raw("<p><a href=\"/\">通話一覧へ</a></p>\n");
    return foot(h, false);
}

} // namespace telq::web
