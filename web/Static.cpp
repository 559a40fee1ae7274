/*
 * Answers a request path with a style sheet or a script held as string constants, so serving them
 * reads no file. The script is two separate functions, and each returns at once when the page
 * lacks its element, so one script suits pages with a player, with the recorders' table or with
 * neither. The player part ties audio, speed choice and picture together through the player's
 * events. The recorders part runs as a chain: a timer starts a fetch, and only its answer or its
 * failure sets the next timer, so requests never overlap.
 */
#include "web/Static.h"

namespace telq::web {

namespace {

// The raw string runs to the first )css" in it, so the sheet itself must not contain that
// sequence; the script below has the same rule with its own delimiter. Colours used in several
// places are variables on :root, and the wave and talk colours reach the picture through its
// classes. The id picture and the class cursor are also what the script looks up, so renaming one
// here means renaming it there and in the page's markup. The error box keeps line breaks
// (pre-line), so a message of several lines shows as such.
constexpr std::string_view kCss = R"css(:root {
  color-scheme: light;
  --ink: #1d2733;
  --line: #c9d2dc;
  --soft: #f3f6f9;
  --accent: #1f5f99;
  --far: #2b7bb9;
  --near: #2e8b57;
  --talk: rgba(255, 196, 0, 0.28);
}
* { box-sizing: border-box; }
body {
  margin: 0;
  font-family: system-ui, "Noto Sans CJK JP", "Hiragino Sans", "Yu Gothic UI", sans-serif;
  color: var(--ink);
  background: #fff;
  line-height: 1.5;
  -webkit-text-size-adjust: 100%;
}
header {
  display: flex;
  flex-wrap: wrap;
  align-items: center;
  gap: 0.5rem 1rem;
  padding: 0.5rem 1rem;
  background: var(--accent);
  color: #fff;
}
header a { color: #fff; }
header .title { font-weight: bold; margin-right: auto; text-decoration: none; }
header form { margin: 0; }
main { padding: 1rem; max-width: 72rem; margin: 0 auto; }
main.wide { max-width: 110rem; }
h1 { font-size: 1.3rem; margin: 0 0 0.75rem; }
a { color: var(--accent); }
button, input, select {
  font: inherit;
  padding: 0.35rem 0.6rem;
  border: 1px solid var(--line);
  border-radius: 4px;
  background: #fff;
  color: var(--ink);
}
button { cursor: pointer; background: var(--soft); }
button.primary { background: var(--accent); color: #fff; border-color: var(--accent); }
.error {
  border: 1px solid #d9534f;
  background: #fdf0ef;
  padding: 0.5rem 0.75rem;
  border-radius: 4px;
  white-space: pre-line;
}
.notice {
  border: 1px solid #3c8d5a;
  background: #eef8f1;
  padding: 0.5rem 0.75rem;
  border-radius: 4px;
}
.muted { color: #5b6875; }
.mark {
  display: inline-block;
  font-size: 0.75rem;
  line-height: 1.4;
  padding: 0 0.35rem;
  border-radius: 3px;
  vertical-align: 0.1em;
}
.protected-mark { background: #fbe3c3; color: #7a4100; border: 1px solid #e0a860; }
form.filters {
  display: flex;
  flex-wrap: wrap;
  gap: 0.5rem;
  align-items: flex-end;
  margin-bottom: 1rem;
}
form.filters label { display: flex; flex-direction: column; font-size: 0.85rem; }
form.filters input[name=q] { min-width: 14rem; }
form.filters input[name=ext], form.filters input[name=pc] { width: 8rem; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td {
  text-align: left;
  padding: 0.4rem 0.6rem;
  border-bottom: 1px solid var(--line);
  white-space: nowrap;
}
td.memo { white-space: normal; min-width: 10rem; }
th { background: var(--soft); font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.call:hover { background: var(--soft); }
nav.pages { display: flex; gap: 1rem; align-items: center; margin-top: 1rem; }
.login {
  max-width: 22rem;
  margin: 3rem auto;
  display: flex;
  flex-direction: column;
  gap: 0.75rem;
}
.login label { display: flex; flex-direction: column; }
dl.facts {
  display: grid;
  grid-template-columns: max-content 1fr;
  gap: 0.25rem 1rem;
  margin: 0 0 1rem;
}
dl.facts dt { color: #5b6875; }
dl.facts dd { margin: 0; overflow-wrap: anywhere; min-width: 0; }
/* A file's name on one line, scrolled sideways where it is wider than the screen. */
dl.facts dd.file-name { overflow-wrap: normal; white-space: nowrap; overflow-x: auto; }
.picture { display: flex; gap: 0.5rem; align-items: stretch; margin-bottom: 0.75rem; }
.lanes {
  display: flex;
  flex-direction: column;
  justify-content: space-around;
  font-size: 0.8rem;
  color: #5b6875;
}
#picture {
  flex: 1;
  width: 100%;
  height: 9rem;
  border: 1px solid var(--line);
  border-radius: 4px;
  cursor: pointer;
  touch-action: manipulation;
}
#picture .lane { fill: var(--soft); }
#picture .talk { fill: var(--talk); }
#picture .wave { fill: none; stroke-width: 1; vector-effect: non-scaling-stroke; }
#picture .wave.far { stroke: var(--far); }
#picture .wave.near { stroke: var(--near); }
#picture .cursor { stroke: #d9534f; stroke-width: 2; vector-effect: non-scaling-stroke; }
audio { width: 100%; }
.player {
  display: flex;
  flex-wrap: wrap;
  gap: 0.5rem 1rem;
  align-items: center;
  margin-bottom: 1rem;
}
.edit { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; margin-top: 1rem; }
.edit input[name=memo] { flex: 1; min-width: 12rem; }
.edit .hint { font-size: 0.85rem; color: #555; }
table#recorders td { vertical-align: top; }
table#recorders td.conditions { white-space: normal; min-width: 22rem; }
table#recorders td.conditions ul { margin: 0; padding: 0; list-style: none; }
table#recorders td.conditions li + li { margin-top: 0.25rem; }
tr.recorder.trouble { background: #fdf5f4; }
tr.recorder .state.bad { color: #a12a25; font-weight: 600; }
.condition-mark { background: #f6d5d3; color: #7d1f1b; border: 1px solid #e3a09c; }
.status-error { font-size: 0.8rem; white-space: normal; }
form.hide { margin-top: 0.35rem; }
form.hide button { font-size: 0.8rem; padding: 0.15rem 0.5rem; }
@media (max-width: 40rem) {
  header { gap: 0.25rem 0.6rem; padding: 0.5rem 0.75rem; }
  main { padding: 0.75rem; }
  form.filters label, form.filters input[name=q] { width: 100%; min-width: 0; }
  form.filters input { width: 100%; }
  dl.facts { grid-template-columns: 1fr; }
  dl.facts dd { margin-bottom: 0.25rem; }
  dl.facts dd.file-name { font-size: 0.8rem; }
  #picture { height: 7rem; }
}
)css";

// The player's speed keeps the pitch; a click on the picture seeks there; the cursor follows the
// player; the first play of the page is told to the service for the access log.
constexpr std::string_view kJs = R"js('use strict';
(function () {
  var player = document.getElementById('player');
  if (!player) return;
  var told = false;
  player.addEventListener('play', function () {
    var to = player.getAttribute('data-play');
    var token = document.querySelector('input[name=csrf]');
    if (told || !to || !token || !window.fetch) return;
    told = true;
    var form = new URLSearchParams();
    form.set('csrf', token.value);
    fetch(to, { method: 'POST', body: form, credentials: 'same-origin', keepalive: true })
      .catch(function () { told = false; });
  });
  var speed = document.getElementById('speed');
  function keepPitch() {
    if ('preservesPitch' in player) player.preservesPitch = true;
    if ('webkitPreservesPitch' in player) player.webkitPreservesPitch = true;
    if ('mozPreservesPitch' in player) player.mozPreservesPitch = true;
  }
  function applySpeed() {
    if (!speed) return;
    var rate = parseFloat(speed.value);
    if (!(rate > 0)) return;
    keepPitch();
    player.defaultPlaybackRate = rate;
    player.playbackRate = rate;
  }
  if (speed) speed.addEventListener('change', applySpeed);
  // Loading the file sets the rate back to the default one; the chosen speed stays.
  player.addEventListener('loadedmetadata', applySpeed);
  player.addEventListener('play', applySpeed);
  applySpeed();

  var picture = document.getElementById('picture');
  if (!picture) return;
  var cursor = picture.querySelector('.cursor');
  var width = picture.viewBox && picture.viewBox.baseVal ? picture.viewBox.baseVal.width : 1000;
  function duration() {
    if (isFinite(player.duration) && player.duration > 0) return player.duration;
    return (parseFloat(picture.getAttribute('data-duration-ms')) || 0) / 1000;
  }
  function showCursor() {
    if (!cursor) return;
    var d = duration();
    var x = d > 0 ? Math.min(1, player.currentTime / d) * width : 0;
    cursor.setAttribute('x1', x);
    cursor.setAttribute('x2', x);
  }
  picture.addEventListener('click', function (event) {
    var box = picture.getBoundingClientRect();
    if (box.width <= 0) return;
    var at = Math.max(0, Math.min(1, (event.clientX - box.left) / box.width));
    var d = duration();
    if (d > 0) {
      player.currentTime = at * d;
      showCursor();
    }
  });
  player.addEventListener('timeupdate', showCursor);
  player.addEventListener('seeked', showCursor);
})();

// The recorders' page takes its table anew every few seconds; a page that no longer comes (the
// session ended, the right went) is loaded whole, which leads to the log-in.
(function () {
  var live = document.getElementById('recorders-live');
  if (!live || !window.fetch || !window.DOMParser) return;
  var seconds = parseInt(live.getAttribute('data-refresh'), 10) || 10;
  function again() { window.setTimeout(refresh, seconds * 1000); }
  function refresh() {
    fetch(window.location.pathname, { credentials: 'same-origin', cache: 'no-store' })
      .then(function (answer) {
        if (answer.redirected || !answer.ok) {
          window.location.reload();
          return null;
        }
        return answer.text();
      })
      .then(function (html) {
        if (html === null) return;
        var fresh = new DOMParser().parseFromString(html, 'text/html')
          .getElementById('recorders-live');
        if (fresh) {
          live.parentNode.replaceChild(document.adoptNode(fresh), live);
          live = fresh;
        }
        again();
      })
      .catch(again);
  }
  again();
})();
)js";

} // namespace

// Paths are compared whole and by case, so a query string or a trailing slash left on the path
// finds nothing. The views returned point into constants that last as long as the program, so a
// caller may keep them without copying. Another file needs its own constant and its own branch
// here, with the content type that browsers expect for it.
std::optional<StaticFile> staticFile(std::string_view path) {
    // Order matters in this sheet: a media query adds no weight to its rules, so the narrow-screen
    // block has to stay at the end to win over rules of equal weight, such as the picture's height
    // going from 9rem to 7rem. Table cells do not wrap, which is why wide tables depend on the
    // sideways scrolling of .scroll. In the facts grid, min-width: 0 lets a cell shrink below its
    // content's width; without it a long file name would widen the whole grid instead of scrolling
    // in its own cell.
    if (path == "/static/archive.css")
        return StaticFile{"text/css; charset=utf-8", kCss};
    // In the script, told is set before the request goes out, so a pause and a second play send
    // nothing more. It is cleared only when fetch itself fails; an HTTP error status still counts
    // as told. Seeking works in shares of the picture's width: a click 75 pixels into a box of 300
    // gives 0.25, which in a call of 120 seconds is second 30, and the cursor then stands at 250
    // of a view box 1000 wide. Until the player knows its duration, data-duration-ms stands in for
    // it.
    if (path == "/static/archive.js")
        return StaticFile{"text/javascript; charset=utf-8", kJs};
    // An unknown path is an ordinary outcome and not an error: the caller decides what to answer.
    return std::nullopt;
}

} // namespace telq::web
