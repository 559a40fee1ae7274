#!/usr/bin/env python3
"""Pictures of the web archive's pages for the documentation: the log-in, the list and a call's
page at a desktop's size, and the call's page at a phone's, over the browser tests' folder of
calls.

    TELQ_ARCHIVE_BIN=build/asan/bin/telq-archive tests/web/browser/make_screenshots.py docs
writes web-login.png, web-list.png, web-call.png and web-call-phone.png there."""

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


if __name__ == "__main__":
    if len(sys.argv) != 2 or not os.environ.get("TELQ_ARCHIVE_BIN"):
        sys.exit(__doc__)
    main(sys.argv[1])
