#!/usr/bin/env python3
"""Pictures of the web archive's pages for the documentation: the log-in, the list and a call's
page at a desktop's size, and the call's page at a phone's, over the browser tests' folder of
calls; and the recorders' page over an office of nine recorders, each in another state.

    TELQ_ARCHIVE_BIN=build/asan/bin/telq-archive tests/web/browser/make_screenshots.py docs
writes web-login.png, web-list.png, web-call.png, web-call-phone.png and web-recorders.png
there."""

import datetime
import os
import shutil
import sys
import tempfile
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_fixture  # noqa: E402
import web_archive  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

USER, PASSWORD = "suzuki", "kantoku-2026"


def log_in(driver, base, fill_only=False):
    driver.get(base + "/login")
    driver.find_element(By.ID, "user").send_keys(USER)
    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    if not fill_only:
        driver.find_element(By.ID, "login").click()
        WebDriverWait(driver, 60).until(lambda d: "/login" not in d.current_url)


def recorders_office(folder, tz):
    """Nine recorders' status records and today's calls: at work, at rest, each condition once,
    and one silent for nine days that an admin may hide."""
    now = datetime.datetime.now(tz).replace(microsecond=0)
    ago = lambda **kw: now - datetime.timedelta(**kw)
    iso = lambda t: t.isoformat(timespec="milliseconds")
    talk = dict(far=[[0, 9000], [20000, 28000]], near=[[9500, 19000]])
    for pc, ext, start in (("desk-1", "201", ago(minutes=6)), ("desk-2", "202", ago(minutes=41)),
                           ("desk-5", "205", ago(hours=2, minutes=3))):
        archive_fixture.write_call(folder, archive_fixture.Call(start, ext, pc, seconds=35, **talk))
    for minutes in (95, 62, 18):  # every call of desk-7 without its own party
        archive_fixture.write_call(folder, archive_fixture.Call(
            ago(minutes=minutes), "207", "desk-7", seconds=48, far=[[0, 40000]], near=[]))
    write = lambda pc, when, **fields: archive_fixture.write_status(folder, pc, when, **fields)
    write("desk-1", ago(seconds=20), extension="201", rec_state=2,
          today={"calls": 7, "talk_ms": {"far": 1_250_000, "near": 1_120_000}})
    write("desk-2", ago(seconds=35), extension="202", today={"calls": 4},
          disk={"save_free_bytes": 812_000_000_000})
    write("desk-3", ago(seconds=12), extension="203", adapter=False, device="",
          today={"calls": 2})
    write("desk-4", ago(minutes=12), extension="204", today={"calls": 3})
    write("desk-5", ago(seconds=41), extension="205", today={"calls": 5},
          outbox={"count": 3, "bytes": 4_300_000, "oldest": iso(ago(minutes=26))},
          disk={"work_free_bytes": 2_400_000_000, "level": "low", "minutes_left": 38})
    write("desk-6", ago(hours=2, minutes=14), extension="206", running=False,
          today={"calls": 1})
    write("desk-7", ago(seconds=28), extension="207", today={"calls": 3})
    write("desk-8", ago(seconds=50), extension="208", last_save_failed=True,
          last_error={"text": "保存先 //nas01/rec に書き込めません", "time": iso(ago(minutes=7))},
          today={"calls": 6})
    write("desk-9", ago(days=9, hours=3), extension="209", today={"calls": 0})


def recorders_picture(out, tz):
    root = tempfile.mkdtemp(prefix="telq-web-screenshots-")
    service = None
    try:
        folder = os.path.join(root, "TELQ")
        os.makedirs(folder)
        for call in archive_fixture.office_calls(tz):
            archive_fixture.write_call(folder, call)
        recorders_office(folder, tz)
        service = web_archive.ArchiveService(os.environ["TELQ_ARCHIVE_BIN"], root, folder)
        service.add_user("kanri", "admin", PASSWORD)
        service.start()
        desktop = web_archive.browser(1400, 1000)
        try:
            desktop.get(service.base + "/login")
            desktop.find_element(By.ID, "user").send_keys("kanri")
            desktop.find_element(By.ID, "password").send_keys(PASSWORD)
            desktop.find_element(By.ID, "login").click()
            WebDriverWait(desktop, 60).until(lambda d: "/login" not in d.current_url)
            desktop.get(service.base + "/recorders")
            WebDriverWait(desktop, 60).until(
                lambda d: len(d.find_elements(By.CSS_SELECTOR, "tr.recorder")) == 9)
            desktop.save_screenshot(os.path.join(out, "web-recorders.png"))
        finally:
            web_archive.close_browser(desktop)
    finally:
        if service:
            service.stop()
        shutil.rmtree(root, ignore_errors=True)


def main(out):
    root = tempfile.mkdtemp(prefix="telq-web-screenshots-")
    service = None
    try:
        folder = os.path.join(root, "TELQ")
        os.makedirs(folder)
        calls = archive_fixture.office_calls(zoneinfo.ZoneInfo("Asia/Tokyo"))
        calls[3].protected = True  # the list shows its mark
        for call in calls:
            archive_fixture.write_call(folder, call)
        service = web_archive.ArchiveService(os.environ["TELQ_ARCHIVE_BIN"], root, folder)
        service.add_user(USER, "supervisor", PASSWORD)
        service.start()
        call = web_archive.call_path(calls[4].name)

        desktop = web_archive.browser(1280, 860)
        try:
            log_in(desktop, service.base, fill_only=True)
            desktop.find_element(By.ID, "password").clear()
            desktop.save_screenshot(os.path.join(out, "web-login.png"))
            desktop.find_element(By.ID, "password").send_keys(PASSWORD)
            desktop.find_element(By.ID, "login").click()
            WebDriverWait(desktop, 60).until(lambda d: "/login" not in d.current_url)
            desktop.get(service.base + "/")
            desktop.save_screenshot(os.path.join(out, "web-list.png"))
            desktop.set_window_size(1280, 1000)
            desktop.get(service.base + call)
            desktop.execute_script("const p = document.getElementById('player');"
                                   "p.currentTime = 12; p.dispatchEvent(new Event('seeked'));")
            desktop.save_screenshot(os.path.join(out, "web-call.png"))
        finally:
            web_archive.close_browser(desktop)

        phone = web_archive.browser(390, 844, phone=True)
        try:
            log_in(phone, service.base)
            phone.get(service.base + call)
            phone.save_screenshot(os.path.join(out, "web-call-phone.png"))
        finally:
            web_archive.close_browser(phone)
    finally:
        if service:
            service.stop()
        shutil.rmtree(root, ignore_errors=True)
    recorders_picture(out, zoneinfo.ZoneInfo("Asia/Tokyo"))


if __name__ == "__main__":
    if len(sys.argv) != 2 or not os.environ.get("TELQ_ARCHIVE_BIN"):
        sys.exit(__doc__)
    main(sys.argv[1])
