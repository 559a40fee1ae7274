#!/usr/bin/env python3
"""保護 and a memo set in a real browser while telq-host compress, on the PC that recorded the
calls, holds each of them after reading and encoding it: headless Chromium over WebDriver against
telq-archive serve on loopback, and telq-host compress held at a step
(TELQ_TEST_COMPRESS_PAUSE=<step>:<file>: it writes the WAV's name into the file and goes on once
the file is gone). What the pages did is then looked up on disk.

    TELQ_ARCHIVE_BIN=build/asan/bin/telq-archive TELQ_HOST_BIN=build/asan/bin/telq-host \
        tests/web/browser/test_compress_browser.py
Exits 77 (skipped) when Chromium, chromedriver or python3-selenium is not installed."""

import datetime
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_fixture  # noqa: E402
import web_archive  # noqa: E402
from archive_fixture import read_record  # noqa: E402
from web_archive import WAIT  # noqa: E402

SKIPPED = 77
TZ = zoneinfo.ZoneInfo("Asia/Tokyo")
PASSWORD = "kantoku-2026"


def opus_of(wav_name):
    return wav_name[:-4] + ".opus"


class Compressor:
    """telq-host beside a recorder's settings that name `folder` as the save folder."""

    def __init__(self, root, folder):
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        self.program = shutil.copy(os.environ["TELQ_HOST_BIN"], self.bin)
        with open(os.path.join(self.bin, "telq-recorder.ini"), "w", encoding="utf-8") as f:
            f.write("[DevInfoMain]\r\nDeviceName=TEL-Q_12345\r\nSerialNumber=12345\r\n"
                    f"[RecFileInfo]\r\nRecFileSaveLocation={folder}\r\n"
                    "[Archive]\r\nFormat=opus\r\nCompressAfterDays=30\r\n")
        self.env = dict(web_archive.service_env(), HOME=os.path.join(root, "home"), TMPDIR=root)

    def start(self, pause=None):
        env = dict(self.env)
        if pause:
            env["TELQ_TEST_COMPRESS_PAUSE"] = pause
        return subprocess.Popen([self.program, "compress"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)


def held_at(file):
    """The WAV a held run waits on, once it says so."""
    until = time.monotonic() + WAIT
    while not os.path.exists(file) and time.monotonic() < until:
        time.sleep(0.01)
    with open(file, encoding="utf-8") as f:
        return f.read().strip()


class ConversionMeetsTheBrowser(web_archive.BrowserTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="telq-compress-browser-")
        cls.folder = os.path.join(cls.root, "TELQ")
        os.makedirs(cls.folder)
        now = datetime.datetime.now(TZ).replace(microsecond=0)
        talk = dict(far=[[0, 6000], [14000, 20000]], near=[[6500, 13500]], seconds=20)
        pc = socket.gethostname()  # the calls are this PC's: its conversion takes them
        cls.guarded, cls.noted, cls.young = (
            archive_fixture.Call(now - datetime.timedelta(days=days), "201", pc, **talk)
            for days in (45, 40, 3))
        for call in (cls.guarded, cls.noted, cls.young):
            archive_fixture.write_call(cls.folder, call)
        cls.service = web_archive.ArchiveService(os.environ["TELQ_ARCHIVE_BIN"], cls.root,
                                                 cls.folder)
        cls.service.add_user("suzuki", "supervisor", PASSWORD)
        cls.service.start()
        cls.compressor = Compressor(cls.root, cls.folder)
        cls.driver = web_archive.browser()

    def log_in(self):
        self.submit_log_in("suzuki", PASSWORD)
        self.wait(lambda d: "/login" not in d.current_url, "suzuki is not let in")

    def listed_names(self):
        self.driver.get(self.service.base + "/")
        return super().listed_names()

    def test_protection_and_a_memo_set_while_the_calls_are_converted_stand(self):
        self.log_in()
        pause = os.path.join(self.root, "paused")
        run = self.compressor.start(f"Encoded:{pause}")
        try:
            self.assertEqual(held_at(pause), self.guarded.name)
            self.open_call(self.guarded.name)
            self.find("button#protect").click()
            self.wait(lambda d: self.find("button#protect").text.strip() == "保護を外す",
                      "the button says 保護を外す")
            os.remove(pause)

            self.assertEqual(held_at(pause), self.noted.name)
            self.open_call(self.noted.name)
            self.find("input#memo").send_keys("至急")
            self.find("button#save-memo").click()
            renamed = archive_fixture.Call(self.noted.start, "201", self.noted.pc,
                                           memo="至急").name
            self.wait(lambda d: urllib.parse.unquote(urllib.parse.urlsplit(d.current_url).path)
                      .endswith("/call/" + renamed), "the page of the renamed call")
            os.remove(pause)
            out, err = run.communicate(timeout=WAIT)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        self.assertEqual(run.returncode, 0, err)
        self.assertIn("left for a later run: " + self.guarded.name, err)
        self.assertIn("left for a later run: " + self.noted.name, err)
        self.assertEqual(out, "", "nothing was converted under the edits")

        # What the browser set is on disk, and each call is one call.
        self.assertTrue(read_record(self.folder, self.guarded.name)["protected"])
        self.assertEqual(read_record(self.folder, renamed)["memo"], "至急")
        # Beside the calls, the copy of the web archive's own ledger that says so (.telq).
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(
            [self.guarded.name, archive_fixture.record_name(self.guarded.name),
             renamed, archive_fixture.record_name(renamed),
             self.young.name, archive_fixture.record_name(self.young.name), ".telq"]))
        ledgers = os.listdir(os.path.join(self.folder, ".telq", "ledger"))
        self.assertEqual([n for n in ledgers if n.startswith("archive-")], ledgers)

        # The next run converts both with what was set; the list shows each once.
        again = self.compressor.start()
        out, err = again.communicate(timeout=WAIT)
        self.assertEqual(again.returncode, 0, err)
        guarded = read_record(self.folder, self.guarded.name)
        self.assertEqual((guarded["file"], guarded["protected"]),
                         (opus_of(self.guarded.name), True))
        noted = read_record(self.folder, renamed)
        self.assertEqual((noted["file"], noted["memo"]), (opus_of(renamed), "至急"))
        self.wait(lambda d: sorted(self.listed_names()) == sorted(
            [opus_of(self.guarded.name), opus_of(renamed), self.young.name]),
            "the list shows each converted call once")
        self.open_call(opus_of(self.guarded.name))
        self.assertEqual(self.find("button#protect").text.strip(), "保護を外す")


if __name__ == "__main__":
    if why := web_archive.unavailable():
        print(f"skipped: {why}")
        sys.exit(SKIPPED)
    for variable in ("TELQ_ARCHIVE_BIN", "TELQ_HOST_BIN"):
        if not os.environ.get(variable):
            sys.exit(f"{variable} names the program to test")
    unittest.main(verbosity=2)
