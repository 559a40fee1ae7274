"""telq-archive serve on loopback with an archive folder and a state folder of its own, and a
headless Chromium driven through chromedriver to use it.

Headless Chromium and <audio>: a play() from a script is refused (NotAllowedError) without a user
gesture unless the autoplay policy says otherwise, so the browser gets
--autoplay-policy=no-user-gesture-required. It plays to the PulseAudio server it finds (a stream on
the default sink) and, with no server and no ALSA device, to a silent output that keeps real time;
currentTime advances either way, also with --mute-audio. The browser gets no server (PULSE_SERVER
names a socket that does not exist) and is muted, so that it never plays into the virtual line
adapter that other tests record from, nor out of a desktop's speakers."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
WAIT = 60  # seconds a page may take on a loaded machine before a step counts as failed


def unavailable():
    """Why the browser cannot run here, or an empty text."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(program, os.X_OK):
            return f"{package} is not installed"
    return ""


def service_env():
    env = dict(os.environ)
    env["TZ"] = "Asia/Tokyo"
    env.setdefault("LANG", "C.UTF-8")
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ArchiveService:
    """The service over `folder`, its settings and state in `root`."""

    def __init__(self, tool, root, folder):
        self.tool_path = tool
        self.root = root
        self.folder = folder
        self.state = os.path.join(root, "state")
        self.ini = os.path.join(root, "telq-archive.conf")
        self.port = 0
        self.process = None
        self.stderr_path = os.path.join(root, "serve.stderr")
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        self._write_ini()

    def _write_ini(self):
        with open(self.ini, "w", encoding="utf-8") as f:
            f.write(f"[Archive]\nFolder={self.folder}\nListen=127.0.0.1\nPort={self.port or 8080}\n"
                    f"State={self.state}\n")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def tool(self, *args, stdin=None):
        return subprocess.run([self.tool_path, *args, "--config", self.ini], input=stdin,
                              capture_output=True, text=True, env=service_env(), timeout=120)

    def add_user(self, name, role, password, *more):
        done = self.tool("user", "add", name, "--role", role, *more, stdin=password + "\n")
        if done.returncode != 0:
            raise RuntimeError(f"user add {name}: {done.stderr}")

    def audit(self, *args):
        done = self.tool("audit", "--json", *args)
        if done.returncode != 0:
            raise RuntimeError(f"audit: {done.stderr}")
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def start(self):
        # A port found free may be taken before the service binds it: then another one.
        for _ in range(5):
            self.port = free_port()
            self._write_ini()
            with open(self.stderr_path, "wb") as err:
                self.process = subprocess.Popen([self.tool_path, "serve", "--config", self.ini],
                                                stdout=subprocess.DEVNULL, stderr=err,
                                                env=service_env())
            while self.process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.1)
        raise RuntimeError("telq-archive serve did not start: " + self.stderr())

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """Ends the service as systemd does; its exit status."""
        if self.process is None:
            return 0
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "did not end on SIGTERM"
        finally:
            self.process = None


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fetch(url, cookies=None, headers=None):
    """(status, headers, body) of a GET, redirects not followed."""
    request = urllib.request.Request(url, headers=dict(headers or {}))
    if cookies:
        request.add_header("Cookie", "; ".join(f"{k}={v}" for k, v in cookies.items()))
    opener = urllib.request.build_opener(_NoRedirect)
    try:
        with opener.open(request, timeout=60) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as answer:
        return answer.code, answer.headers, answer.read()


def call_path(name, tail=""):
    return "/call/" + urllib.parse.quote(name, safe="") + tail


def browser(width=1280, height=900, phone=False):
    """A headless Chromium in Japanese; with `phone`, as a phone's screen of width × height."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--disable-dev-shm-usage", "--disable-gpu", "--mute-audio",
                "--autoplay-policy=no-user-gesture-required", "--lang=ja",
                "--no-first-run", f"--window-size={width},{height}"):
        options.add_argument(arg)
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2, "touch": True}})
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/telq-no-audio-server", LANGUAGE="ja")
    env.setdefault("LANG", "C.UTF-8")
    profile = tempfile.mkdtemp(prefix="telq-chromium-")
    options.add_argument(f"--user-data-dir={profile}")
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.telq_profile = profile
    return driver


def close_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.telq_profile, ignore_errors=True)


class BrowserTestCase(unittest.TestCase):
    """Tests of one browser on one service: setUpClass sets cls.root (the folder that holds
    everything), cls.service (started) and cls.driver. The class ends both and fails when the
    service ended badly or its sanitizers spoke."""

    @classmethod
    def tearDownClass(cls):
        try:
            close_browser(cls.driver)
        finally:
            status = cls.service.stop()
            errors = cls.service.stderr()
            shutil.rmtree(cls.root, ignore_errors=True)
        if status != 0 or "Sanitizer" in errors or "runtime error" in errors:
            raise AssertionError(f"telq-archive serve ended with {status}:\n{errors}")

    def wait(self, condition, message):
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait

        # A form's answer loads a new page: an element found on the old one may go mid-check.
        return WebDriverWait(
            self.driver, WAIT, ignored_exceptions=(StaleElementReferenceException,)
        ).until(condition, message)

    def find(self, css):
        from selenium.webdriver.common.by import By

        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        from selenium.webdriver.common.by import By

        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def type_into(self, css, text):
        field = self.find(css)
        field.clear()
        field.send_keys(text)

    def submit_log_in(self, user, password):
        """Fills in and sends the log-in form; what it answers is the caller's to wait for."""
        self.driver.get(self.service.base + "/login")
        self.type_into("#user", user)
        self.type_into("#password", password)
        self.find("#login").click()

    def listed_names(self):
        """The calls of the list on the page shown, by their file names."""
        return [urllib.parse.unquote(a.get_attribute("href").split("/call/", 1)[1])
                for a in self.find_all("table#calls tr.call a.call-link")]

    def open_call(self, name):
        self.driver.get(self.service.base + call_path(name))
        self.wait(lambda d: self.find_all("audio#player"), f"no player on the page of {name}")
