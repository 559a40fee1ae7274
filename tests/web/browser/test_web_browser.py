#!/usr/bin/env python3
"""The web archive used through a real browser: headless Chromium over WebDriver against
telq-archive serve on loopback, an archive folder of calls of extensions 201 and 202, and a
supervisor, a listener of 201 and an admin. What the pages did is then looked up on disk and in
the access log (telq-archive audit --json).

    TELQ_ARCHIVE_BIN=build/asan/bin/telq-archive tests/web/browser/test_web_browser.py
Exits 77 (skipped) when Chromium, chromedriver or python3-selenium is not installed."""

import hashlib
import os
import sys
import tempfile
import unittest
import urllib.parse
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_fixture  # noqa: E402
import web_archive  # noqa: E402
from archive_fixture import read_record  # noqa: E402
from web_archive import call_path, fetch  # noqa: E402

SKIPPED = 77
TZ = zoneinfo.ZoneInfo("Asia/Tokyo")
PASSWORDS = {"suzuki": "kantoku-2026", "tanaka": "kiku-dake-201", "kanri": "kanrisha-pass"}


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class WebArchiveInABrowser(web_archive.BrowserTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="telq-web-browser-")
        cls.folder = os.path.join(cls.root, "TELQ")
        os.makedirs(cls.folder)
        cls.calls = archive_fixture.office_calls(TZ)
        for call in cls.calls:
            archive_fixture.write_call(cls.folder, call)
        cls.service = web_archive.ArchiveService(os.environ["TELQ_ARCHIVE_BIN"], cls.root,
                                                 cls.folder)
        cls.service.add_user("suzuki", "supervisor", PASSWORDS["suzuki"])
        cls.service.add_user("tanaka", "listener", PASSWORDS["tanaka"], "--extensions", "201")
        cls.service.add_user("kanri", "admin", PASSWORDS["kanri"])
        cls.service.start()
        cls.driver = web_archive.browser()
        cls.user = None

    # --- helpers -------------------------------------------------------------------------------

    def log_in(self, user, password=None):
        self.driver.delete_all_cookies()
        type(self).user = None
        self.submit_log_in(user, password or PASSWORDS[user])
        if password is None:
            self.wait(lambda d: "/login" not in d.current_url, f"{user} is not let in")
            type(self).user = user
        else:
            # The refusal comes after the password check, which takes a while on a loaded machine.
            self.wait(lambda d: d.find_elements("css selector", "p#error"),
                      f"{user} is not told the log-in failed")

    def become(self, user):
        if type(self).user != user:
            self.log_in(user)

    def cookies(self):
        return {c["name"]: c["value"] for c in self.driver.get_cookies()}

    def player(self, expression):
        return self.driver.execute_script(
            "const player = document.getElementById('player'); return " + expression + ";")

    def names_on_disk(self, extension):
        return {n for n in os.listdir(self.folder)
                if n.endswith(".wav") and f"_{extension}__STEREO_" in n}

    def entries(self, user, action, call=None):
        return [e for e in self.service.audit("--user", user)
                if e.get("action") == action and (call is None or e.get("call") == call)]

    # --- the tests -----------------------------------------------------------------------------

    def test_a_search_in_full_width_digits_finds_the_extensions_calls_and_opens_one(self):
        self.become("suzuki")
        d = self.driver
        d.get(self.service.base + "/")
        self.type_into("input#q", "２０１")
        self.find("button#search").click()
        self.wait(lambda d: "q=" in d.current_url, "the search is not in the address")
        wanted = sorted(self.names_on_disk("201"), key=lambda n: n.split("-", 1)[1], reverse=True)
        self.assertEqual(self.listed_names(), wanted, "extension 201's calls, newest first")

        address = d.current_url
        self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)["q"],
                         ["２０１"])
        d.get(address)  # as a bookmark or a link sent by mail
        self.assertEqual(self.listed_names(), wanted)

        chosen = wanted[1]
        link = [a for a in self.find_all("a.call-link")
                if urllib.parse.unquote(a.get_attribute("href")).endswith("/call/" + chosen)][0]
        link.click()
        self.wait(lambda d: self.find_all("audio#player"), "the call page did not open")
        self.assertTrue(urllib.parse.unquote(self.player("player.src")).endswith(
            "/call/" + chosen + "/audio"))

        searches = [urllib.parse.parse_qs(e.get("query", "")) for e in self.entries("suzuki",
                                                                                  "search")]
        self.assertIn({"q": ["２０１"]}, searches)
        self.assertTrue(self.entries("suzuki", "view", chosen), "the view is logged")

    def test_a_call_plays_at_1_and_2_and_seeks_where_its_picture_is_clicked(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.support.ui import Select

        self.become("suzuki")
        call = self.calls[4]  # 40 s
        self.open_call(call.name)
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "document.getElementById('player').play().then(() => done(''), e => done(String(e)));")
        self.wait(lambda d: self.player("player.currentTime") > 0.5, "the call does not play")
        self.assertAlmostEqual(self.player("player.duration"), call.seconds, delta=0.5)

        # currentTime against the page's own clock over two seconds of playing.
        measure = ("const done = arguments[arguments.length - 1];"
                   "const player = document.getElementById('player');"
                   "const t0 = player.currentTime, w0 = performance.now();"
                   "setTimeout(() => done([player.currentTime - t0,"
                   "                       (performance.now() - w0) / 1000, player.paused]),"
                   "           2000);")
        played, wall, paused = self.driver.execute_async_script(measure)
        self.assertFalse(paused)
        self.assertGreater(played / wall, 0.6, f"at 1.0: {played:.2f} s in {wall:.2f} s")
        self.assertLess(played / wall, 1.4, f"at 1.0: {played:.2f} s in {wall:.2f} s")

        Select(self.find("select#speed")).select_by_value("2.0")
        self.assertEqual(self.player("player.playbackRate"), 2.0)
        self.assertTrue(self.player("player.preservesPitch"), "the pitch is kept")
        self.player("(player.currentTime = 2, 0)")
        played, wall, paused = self.driver.execute_async_script(measure)
        self.assertFalse(paused)
        self.assertGreater(played / wall, 1.4, f"at 2.0: {played:.2f} s in {wall:.2f} s")
        self.assertLess(played / wall, 2.6, f"at 2.0: {played:.2f} s in {wall:.2f} s")

        self.player("player.pause()")
        picture = self.find("#picture")
        width = picture.size["width"]
        for fraction in (0.75, 0.25):
            # Offsets are from the element's centre.
            ActionChains(self.driver).move_to_element_with_offset(
                picture, int(width * (fraction - 0.5)), 0).click().perform()
            self.wait(lambda d: abs(self.player("player.currentTime") - fraction * call.seconds)
                      < 0.1 * call.seconds,
                      f"a click at {fraction:.0%} of the picture seeks to "
                      f"{self.player('player.currentTime'):.1f} s of {call.seconds} s")

        # The browser fetched the audio in ranges; the play is logged once for the session.
        self.assertEqual(len(self.entries("suzuki", "play", call.name)), 1)

    def test_opening_a_call_logs_a_view_and_only_pressing_play_logs_a_play(self):
        from selenium.webdriver.common.action_chains import ActionChains

        self.become("suzuki")
        call = self.calls[6]
        for _ in range(2):
            self.open_call(call.name)
            # The page asked for none of the sound: nothing was heard.
            self.assertEqual(self.player("player.readyState"), 0, "HAVE_NOTHING")
        self.assertEqual(len(self.entries("suzuki", "view", call.name)), 2)
        self.assertEqual(self.entries("suzuki", "play", call.name), [], "opened, not played")

        # Play pressed as a person presses it: a click on the player's own play button, at the
        # left end of its controls.
        audio = self.find("audio#player")
        ActionChains(self.driver).move_to_element_with_offset(
            audio, -audio.size["width"] // 2 + 20, 0).click().perform()
        self.wait(lambda d: not self.player("player.paused")
                  and self.player("player.currentTime") > 0,
                  "play pressed, the call does not play")
        self.wait(lambda d: self.entries("suzuki", "play", call.name), "the play is not logged")
        told = self.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            "  .filter(e => e.initiatorType === 'fetch').map(e => e.name);")
        self.assertEqual([urllib.parse.unquote(t) for t in told],
                         [self.service.base + "/call/" + call.name + "/play"],
                         "the page told its play itself")

        # Paused and played again, the page opened again and played: the same session's one play.
        self.player("player.pause()")
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "document.getElementById('player').play().then(() => done(''), e => done(String(e)));")
        self.open_call(call.name)
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "document.getElementById('player').play().then(() => done(''), e => done(String(e)));")
        self.wait(lambda d: self.player("player.currentTime") > 0.2, "played again")
        self.assertEqual(len(self.entries("suzuki", "play", call.name)), 1)
        self.assertEqual(len(self.entries("suzuki", "view", call.name)), 3)

    def test_a_memo_renames_the_wav_and_its_record(self):
        self.become("suzuki")
        call = self.calls[2]
        before = os.path.join(self.folder, call.name)
        digest = sha256_of(before)
        self.open_call(call.name)
        self.type_into("input#memo", "折り返し済み")
        self.find("button#save-memo").click()
        renamed = archive_fixture.Call(call.start, call.extension, call.pc, memo="折り返し済み").name
        self.wait(lambda d: urllib.parse.unquote(d.current_url).split("?")[0].endswith(
            "/call/" + renamed), "the page of the renamed call")
        self.assertEqual(self.find("input#memo").get_attribute("value"), "折り返し済み")
        self.assertEqual(self.find("p#notice").text, "付加情報を登録しました。")

        self.assertFalse(os.path.exists(before))
        self.assertFalse(os.path.exists(os.path.join(self.folder,
                                                     archive_fixture.record_name(call.name))))
        self.assertEqual(sha256_of(os.path.join(self.folder, renamed)), digest)
        record = read_record(self.folder, renamed)
        self.assertEqual((record["file"], record["memo"], record["sha256"]),
                         (renamed, "折り返し済み", digest))

        memos = [e.get("detail") for e in self.entries("suzuki", "memo", call.name)]
        self.assertEqual(memos, [renamed], "the memo is logged with the call's old and new name")

    def test_protection_is_set_and_removed_in_the_record(self):
        self.become("suzuki")
        call = self.calls[3]
        self.open_call(call.name)
        self.assertEqual(self.find("button#protect").text.strip(), "保護する")
        for on, button, action in ((True, "保護を外す", "protect"), (False, "保護する", "unprotect")):
            self.find("button#protect").click()
            self.wait(lambda d: self.find("button#protect").text.strip() == button,
                      f"the button says {button}")
            self.assertEqual(read_record(self.folder, call.name)["protected"], on)
            self.assertEqual("保護" in self.find("span#protected").text, on,
                             self.find("span#protected").text)
            self.assertEqual(len(self.entries("suzuki", action, call.name)), 1, action)
            self.assertEqual(self.find("p#notice").text,
                             "保護しました。" if on else "保護を外しました。")
            # The list marks the call while it is protected.
            self.find("a#back").click()
            self.wait(lambda d: self.find_all("table#calls"), "back to the list")
            row = [r for r in self.find_all("table#calls tr.call")
                   if call.name in urllib.parse.unquote(
                       r.find_element("css selector", "a.call-link").get_attribute("href"))][0]
            marks = row.find_elements("css selector", ".protected-mark")
            self.assertEqual([m.text for m in marks], ["保護"] if on else [])
            self.assertEqual(len(self.find_all("table#calls .protected-mark")), 1 if on else 0)
            self.open_call(call.name)
        self.assertEqual(read_record(self.folder, call.name)["file"], call.name)

    def test_a_listener_cannot_tell_another_extensions_call_from_a_missing_one(self):
        self.log_in("tanaka", "wrong-password")
        self.assertIn("/login", self.driver.current_url)
        self.assertTrue(self.entries("tanaka", "login_failed"), "the failed log-in is logged")
        self.log_in("tanaka")
        self.assertTrue(self.entries("tanaka", "login"))

        self.driver.get(self.service.base + "/")
        self.assertEqual(set(self.listed_names()), self.names_on_disk("201"))
        for search in ("?q=" + urllib.parse.quote("見積"), "?pc=desk-2", "?ext=202"):
            self.driver.get(self.service.base + "/" + search)
            self.assertEqual(self.listed_names(), [], search)

        own = self.calls[0].name
        other = self.calls[1].name  # extension 202
        missing = other.replace("104237", "104238")
        self.assertFalse(os.path.exists(os.path.join(self.folder, missing)))
        cookies = self.cookies()

        def answer(name, tail):
            status, headers, body = fetch(self.service.base + call_path(name, tail), cookies)
            for spelling in (name, urllib.parse.quote(name, safe=""), urllib.parse.quote(name)):
                body = body.replace(spelling.encode(), b"NAME")
            return status, headers.get("Content-Type"), body

        for tail in ("", "/audio", "/download", "/picture.svg"):
            with self.subTest(tail=tail):
                if tail != "/download":
                    status, _, _ = answer(own, tail)
                    self.assertIn(status, (200, 206), "the listener's own call, with the session")
                self.assertEqual(answer(other, tail), answer(missing, tail))
        self.assertEqual(answer(other, "")[0], 404)

        self.open_call(own)
        self.assertEqual(self.find_all("a#download"), [], "a listener downloads nothing")
        self.driver.get(self.service.base + call_path(other))
        shown_other = self.driver.page_source.replace(other, "NAME")
        self.driver.get(self.service.base + call_path(missing))
        self.assertEqual(shown_other, self.driver.page_source.replace(missing, "NAME"))

        self.assertEqual(self.entries("tanaka", "view", other), [])
        self.assertEqual(self.entries("tanaka", "play", other), [])

    def test_the_pages_fit_a_phones_screen(self):
        d = self.driver
        # The same browser as a phone (Chromium's device emulation), instead of starting another.
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        try:
            wide = ("return [document.documentElement.scrollWidth,"
                    "        document.documentElement.clientWidth]")
            d.delete_all_cookies()
            type(self).user = None
            d.get(self.service.base + "/login")
            self.assertLessEqual(*d.execute_script(wide), "the log-in page")
            self.become("suzuki")
            for page in ("/", call_path(self.calls[0].name)):
                d.get(self.service.base + page)
                self.assertLessEqual(*d.execute_script(wide), page)
            # The call's page: its picture and player first, then the details; the file's name
            # on one line.
            top = lambda css: d.execute_script(
                "return document.querySelector(arguments[0]).getBoundingClientRect().top", css)
            self.assertLess(top("#picture"), top("dl.facts"))
            self.assertLess(top("audio#player"), top("dl.facts"))
            self.assertLess(top("audio#player"), d.execute_script("return window.innerHeight"),
                            "the player is on the first screen")
            lines = d.execute_script(
                "const r = document.createRange();"
                "r.selectNodeContents(document.getElementById('file'));"
                "return new Set(Array.from(r.getClientRects(), b => Math.round(b.top))).size;")
            self.assertEqual(lines, 1, "the file's name on one line")
        finally:
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_the_admin_reads_the_access_log_on_a_page(self):
        self.become("suzuki")
        status, headers, body = fetch(self.service.base + call_path(self.calls[5].name,
                                                                    "/download"), self.cookies())
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers.get("Content-Disposition", ""))
        with open(os.path.join(self.folder, self.calls[5].name), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(len(self.entries("suzuki", "download", self.calls[5].name)), 1)
        memo = self.calls[6]
        self.assertEqual(fetch(self.service.base + call_path(memo.name), self.cookies())[0], 200)

        self.driver.get(self.service.base + "/log")
        self.assertEqual(self.find_all("table#log"), [], "only an admin reads the log")
        self.become("kanri")
        self.driver.get(self.service.base + "/log?user=suzuki")
        rows = [r.text for r in self.find_all("table#log tr.entry")]
        self.assertTrue(rows)
        self.assertTrue(all("suzuki" in r for r in rows), rows)
        # A call by its date and time (and memo), its file's name in the title.
        downloaded = self.calls[5]
        named = [e for e in self.find_all("table#log tr.entry .call-name")
                 if e.get_attribute("title") == downloaded.name]
        self.assertTrue(named, rows)
        self.assertEqual(named[0].text, downloaded.start.strftime("%Y/%m/%d %H:%M:%S"))
        self.assertFalse(any(downloaded.name in r for r in rows), "no file name in the text")
        self.driver.get(self.service.base + "/log?call=" + urllib.parse.quote(memo.name))
        shown = {e.text for e in self.find_all("table#log tr.entry .call-name")}
        self.assertEqual(shown, {memo.start.strftime("%Y/%m/%d %H:%M:%S") + " 佐藤商事"})


if __name__ == "__main__":
    if why := web_archive.unavailable():
        print(f"skipped: {why}")
        sys.exit(SKIPPED)
    if not os.environ.get("TELQ_ARCHIVE_BIN"):
        sys.exit("TELQ_ARCHIVE_BIN names the telq-archive to test")
    unittest.main(verbosity=2)
