#!/usr/bin/env python3
"""The recorders' page of the web archive in a real browser: headless Chromium over WebDriver
against telq-archive serve on loopback, over an archive folder of calls and of the status records
of four recorders (written as the recorders write them). The page lists them newest trouble first,
refreshes itself to show a change, and lets an admin hide a recorder silent for a week.

    TELQ_ARCHIVE_BIN=build/asan/bin/telq-archive tests/web/browser/test_recorders_browser.py
Exits 77 (skipped) when Chromium, chromedriver or python3-selenium is not installed."""

import datetime
import os
import sys
import tempfile
import unittest
import urllib.parse
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_fixture  # noqa: E402
import web_archive  # noqa: E402

SKIPPED = 77
TZ = zoneinfo.ZoneInfo("Asia/Tokyo")
PASSWORDS = {"suzuki": "kantoku-2026", "tanaka": "kiku-dake-201", "kanri": "kanrisha-pass"}
# The fresh ones beat once an hour: none falls silent while the tests run.
AT_REST = dict(heartbeat_sec=3600)


class RecordersInABrowser(web_archive.BrowserTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="telq-recorders-browser-")
        cls.folder = os.path.join(cls.root, "TELQ")
        os.makedirs(cls.folder)
        cls.calls = archive_fixture.office_calls(TZ)
        for call in cls.calls:
            archive_fixture.write_call(cls.folder, call)
        now = datetime.datetime.now(TZ)
        cls.write = staticmethod(lambda pc, when=None, **fields: archive_fixture.write_status(
            cls.folder, pc, when or datetime.datetime.now(TZ), **{**AT_REST, **fields}))
        cls.write("desk-1", extension="201", rec_state=2, today={"calls": 4})
        cls.write("desk-2", extension="202", adapter=False)
        cls.write("desk-3", now - datetime.timedelta(minutes=15), extension="203",
                  heartbeat_sec=60)
        cls.write("desk-old", now - datetime.timedelta(days=9), extension="209",
                  heartbeat_sec=60)
        cls.service = web_archive.ArchiveService(os.environ["TELQ_ARCHIVE_BIN"], cls.root,
                                                 cls.folder)
        cls.service.add_user("suzuki", "supervisor", PASSWORDS["suzuki"])
        cls.service.add_user("tanaka", "listener", PASSWORDS["tanaka"], "--extensions", "201")
        cls.service.add_user("kanri", "admin", PASSWORDS["kanri"])
        cls.service.start()
        cls.driver = web_archive.browser()
        cls.user = None

    def become(self, user):
        if type(self).user != user:
            self.driver.delete_all_cookies()
            self.submit_log_in(user, PASSWORDS[user])
            self.wait(lambda d: "/login" not in d.current_url, f"{user} is not let in")
            type(self).user = user

    def rows(self):
        """(pc, state, conditions) of each recorder shown, in the page's order."""
        out = []
        for row in self.find_all("table#recorders tr.recorder"):
            conditions = [li.get_attribute("data-condition")
                          for li in row.find_elements("css selector", "td.conditions li")]
            out.append((row.get_attribute("data-pc"),
                        row.find_element("css selector", ".state").text, conditions))
        return out

    def state_of(self, pc):
        return {p: s for p, s, _ in self.rows()}.get(pc)

    def open_page(self):
        self.driver.get(self.service.base + "/")
        self.find("a#recorders-link").click()
        self.wait(lambda d: self.find_all("table#recorders"), "the recorders' page did not open")

    def test_a_the_page_lists_the_recorders_newest_trouble_first(self):
        self.become("suzuki")
        self.open_page()
        self.assertEqual(self.driver.title, "録音機の状態 - 通話アーカイブ")
        rows = self.rows()
        pcs = [pc for pc, _, _ in rows]
        self.assertEqual(pcs[:3], ["desk-2", "desk-3", "desk-old"], rows)
        self.assertIn("desk-1", pcs)
        states = {pc: (state, conditions) for pc, state, conditions in rows}
        self.assertEqual(states["desk-2"], ("アダプタなし", ["adapter"]))
        self.assertEqual(states["desk-3"], ("応答なし", ["silent"]))
        self.assertEqual(states["desk-1"], ("録音中", []))
        desk1 = self.find("tr.recorder[data-pc='desk-1']")
        self.assertEqual(desk1.find_element("css selector", "td.today").text, "4")
        self.assertEqual(desk1.find_element("css selector", "td.extension").text, "201")
        self.assertIn("15 分前",
                      self.find("tr.recorder[data-pc='desk-3'] td.reported").text)
        self.assertFalse(self.find_all("button.hide-button"), "a supervisor hides none")

        # Its last call, as the folder holds it, opens from the page.
        newest = max((c for c in self.calls if c.pc == "desk-1"), key=lambda c: c.start)
        link = desk1.find_element("css selector", "a.last-call-link")
        self.assertEqual(link.get_attribute("title"), newest.start.strftime("%Y/%m/%d %H:%M:%S"))
        link.click()
        self.wait(lambda d: self.find_all("audio#player"), "the last call did not open")
        self.assertTrue(urllib.parse.unquote(self.driver.current_url).endswith(newest.name))

    def test_b_the_page_refreshes_itself_to_show_a_change(self):
        self.become("suzuki")
        self.open_page()
        self.assertEqual(self.state_of("desk-1"), "録音中")
        # Set on this document: a reload would lose it.
        self.driver.execute_script("window.telqSamePage = true;")
        self.write("desk-1", extension="201", adapter=False)
        self.wait(lambda d: self.state_of("desk-1") == "アダプタなし",
                  "the page did not show the adapter gone")
        self.assertTrue(self.driver.execute_script("return window.telqSamePage === true;"),
                        "refreshed by the page's script, not reloaded")
        self.write("desk-1", extension="201", rec_state=2)
        self.wait(lambda d: self.state_of("desk-1") == "録音中", "nor the adapter back")

    def test_c_an_admin_hides_a_recorder_silent_for_a_week(self):
        self.become("kanri")
        self.open_page()
        buttons = self.find_all("button.hide-button")
        self.assertEqual(len(buttons), 1, "only a recorder silent for a week can be hidden")
        row = self.find("tr.recorder[data-pc='desk-old']")
        self.assertIn("日前", row.find_element("css selector", "td.reported").text)
        row.find_element("css selector", "button.hide-button").click()
        self.wait(lambda d: self.find_all("p#notice"), "no word that it was hidden")
        self.assertNotIn("desk-old", [pc for pc, _, _ in self.rows()])
        self.assertIn("隠している録音機が 1 台", self.find("p#hidden-count").text)
        hides = [e for e in self.service.audit("--user", "kanri")
                 if e.get("action") == "recorder_hide"]
        self.assertEqual(len(hides), 1, hides)
        self.assertEqual(hides[0]["target"], "desk-old")
        self.assertTrue(os.path.exists(os.path.join(self.folder, ".telq", "recorders",
                                                    "desk-old.json")), "hidden, not deleted")
        # Back on the page once it reports, without a reload.
        self.write("desk-old", extension="209")
        self.wait(lambda d: "desk-old" in [pc for pc, _, _ in self.rows()],
                  "the recorder did not come back when it reported")

    def test_d_a_listener_has_no_such_page(self):
        self.become("tanaka")
        self.driver.get(self.service.base + "/")
        self.assertFalse(self.find_all("a#recorders-link"))
        self.driver.get(self.service.base + "/recorders")
        self.assertEqual(self.find("h1").text, "見つかりません")
        self.assertFalse(self.find_all("table#recorders"))


if __name__ == "__main__":
    if why := web_archive.unavailable():
        print(f"skipped: {why}")
        sys.exit(SKIPPED)
    if not os.environ.get("TELQ_ARCHIVE_BIN"):
        sys.exit("TELQ_ARCHIVE_BIN names the telq-archive to test")
    unittest.main(verbosity=2)
