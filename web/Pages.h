#pragma once
// The web archive's pages as HTML: Japanese, plain markup for the style sheet and the script
// under /static/, nothing loaded from elsewhere. Every text shown is escaped here; the service
// decides what is shown to whom.
#include "archive/CallList.h"
#include "archive/CallPicture.h"
#include "archive/CallRecord.h"
#include "web/AccessLog.h"
#include "web/LedgerWatch.h"
#include "web/RecorderMonitor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telq::web {

std::string htmlEscape(std::string_view text);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX: a path segment or an address parameter's value.
std::string percentEncode(std::string_view text);
// In local time, as the calls window shows it: "2026/12/14 09:05:00".
std::string dateTimeText(std::int64_t t);
// "1:05", "1:02:03".
std::string lengthText(std::int64_t ms);

// Who sees the page: the header's name, log-out form and links. No user: not logged in.
struct PageFrame {
    std::string user;
    std::string csrf;
    bool admin = false;
    bool recorders = false; // may see the recorders' page
};

std::string loginPage(std::string_view csrf, std::string_view next, std::string_view user,
                      std::string_view message);

struct ListPage {
    std::string q, from, to, ext, pc; // as typed, shown back in the form
    std::vector<archive::CallRow> rows;
    std::size_t total = 0; // calls found
    std::size_t page = 1;
    std::size_t pages = 1;
    std::string prevHref, nextHref; // empty: no such page
    std::string error;
};
std::string listPage(const PageFrame& frame, const ListPage& list);

struct CallPage {
    archive::CallRow row;
    std::string pictureSvg;
    bool isProtected = false;
    bool mayEdit = false;
    bool mayDownload = false;
    bool mayExport = false; // the button that hands the call over as evidence
    std::string memo;       // the memo field's text: the call's, or what was typed when refused
    std::string error;
    std::string notice; // what the last action did: "保護しました。"
};
std::string callPage(const PageFrame& frame, const CallPage& call);

// Two lanes (the far party above, the near one below) with each party's talk and its waveform
// where the sound could be read. A click on it seeks the player (archive.js).
std::string pictureSvg(std::int64_t durationMs, const archive::CallPicture* picture,
                       const std::vector<archive::Segment>& far,
                       const std::vector<archive::Segment>& near);

// The log is read from its end only as far as a page needs: how many entries it holds in all is
// not known.
struct LogPage {
    std::string since, until, user, call; // as typed
    std::vector<AccessEntry> entries;     // the page's, newest first
    std::size_t first = 1;                // the number of the page's first entry, newest as 1
    std::size_t page = 1;
    std::string prevHref, nextHref; // newer, older
    std::string error;
};
std::string logPage(const PageFrame& frame, const LogPage& log);

// Every recorder that reports, newest trouble first; it refreshes itself (archive.js, or a
// meta refresh without the script).
struct RecordersPage {
    std::vector<const RecorderRow*> rows; // those shown (not hidden)
    std::size_t hidden = 0;
    std::time_t now = 0;
    bool known = true;    // the records were listed at least once
    bool mayHide = false; // an admin: a recorder silent for a week can be hidden
    std::string error;
    std::string notice;
};
inline constexpr int kRecordersRefreshSeconds = 10;
std::string recordersPage(const PageFrame& frame, const RecordersPage& page);
// How long ago, in Japanese: "12 秒前", "5 分前", "3 時間前", "2 日前".
std::string agoText(std::int64_t seconds);

// The ledgers' verify as it ran last, with the button that runs it now (admins only).
struct VerifyPage {
    LedgerRunView run;
    std::string notice;
};
std::string_view findingLabel(archive::FindingKind kind); // in Japanese
std::string verifyPage(const PageFrame& frame, const VerifyPage& page);

// A call or an address that is not there (or not for this user: the same page).
std::string notFoundPage(const PageFrame& frame);
std::string messagePage(const PageFrame& frame, std::string_view title, std::string_view message);

} // namespace telq::web
