#!/usr/bin/python3
"""The points page in a real browser: headless Chromium driven by chromedriver (Selenium),
against Debian's lighttpd with a packaged snippet (CGI or FastCGI) enabled by lighty-enable-mod,
soapgate of the build and the data-server stand-in, all in private mount and network namespaces
(run it under `unshare -m -n`; it needs root).

    points_page_test.py --mode cgi|fastcgi --source DIR --bin DIR [--screenshot PNG]

The snippet is installed the way cmake/install.cmake installs it, with the paths of the build:
the program, and the page's folder (www/ of the source tree). The stand-in's values are read and
changed over its own socket, not through the page. Prints one line per check and a closing
line "N passed, N failed"; exit status 0 when every check passed, 77 (skipped) when Chromium
cannot start here, 1 otherwise."""
import argparse
import glob
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

SKIP = 77
INTERVAL = 1.0  # the page's default poll interval, in seconds
XSS_LABEL = "<img src=x onerror=alert(1)>"
BASE = "http://127.0.0.1/gateway/"
SNIPPETS = {"cgi": "soapgate", "fastcgi": "soapgate-fastcgi"}


def wait_until(what, predicate, limit, step=0.05):
    """Polls predicate until it returns a true value (returned) or limit seconds have passed."""
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError(f"not within {limit:.1f} s: {what}")
        time.sleep(step)


# ---- The data-server stand-in, over its own socket -------------------------------------------

class DataServer:
    """The stand-in process, and property reads and writes on its socket (function codes 106
    and 107 in Modbus/TCP framing, unit 255, property 85 in the channel space)."""

    # An abstract name filling the whole 108-byte path, as the socket layer makes it.
    NAME = b"\0/var/tmp/server".ljust(108, b"\0")

    def __init__(self, program, work):
        self.program, self.work, self.proc, self.trans = program, work, None, 0
        self.log = os.path.join(work, "standin.log")

    def start(self):
        out = open(self.log, "a")
        self.proc = subprocess.Popen([self.program], stdout=out, stderr=subprocess.STDOUT)
        wait_until("the stand-in listens", self._listens, 10)

    def _listens(self):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.NAME)
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
            self.proc = None

    def _transact(self, fcn, channel, tail):
        self.trans = (self.trans + 1) & 0xFFFF
        pdu = bytes([0xFF, fcn, 0x00, 0x00]) + struct.pack(">IH", channel, 85) + tail
        frame = struct.pack(">HHH", self.trans, 0, len(pdu)) + pdu
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.NAME)
            s.sendall(frame)
            head = b""
            while len(head) < 6:
                head += s.recv(6 - len(head))
            length = struct.unpack(">H", head[4:6])[0]
            body = b""
            while len(body) < length:
                body += s.recv(length - len(body))
        if body[1] != fcn:
            raise AssertionError(f"stand-in refused channel {channel}: {body!r}")
        return body

    def read(self, channel):
        body = self._transact(0x6A, channel, b"")
        return body[3:].split(b"\0", 1)[0].decode()

    def write(self, channel, text):
        self._transact(0x6B, channel, text.encode() + b"\0")

    def reads_logged(self, channel):
        with open(self.log) as f:
            return f.read().count(f"read channel {channel} property 85")


# ---- lighttpd with the packaged snippet --------------------------------------------------------

def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def start_lighttpd(args, work):
    """Debian's lighttpd configuration with the mode's snippet enabled, on port 80 of this
    namespace: /etc/lighttpd under an overlay, its log and runtime directories on tmpfs."""
    run("mount", "--make-rprivate", "/")
    run("ip", "link", "set", "lo", "up")
    layer = os.path.join(work, "layer")
    os.makedirs(layer)
    run("mount", "-t", "tmpfs", "tmpfs", layer)
    os.makedirs(os.path.join(layer, "up"))
    os.makedirs(os.path.join(layer, "work"))
    run("mount", "-t", "overlay", "overlay", "-o",
        f"lowerdir=/etc/lighttpd,upperdir={layer}/up,workdir={layer}/work", "/etc/lighttpd")
    for d in ("/var/log/lighttpd", "/run"):
        run("mount", "-t", "tmpfs", "tmpfs", d)
    run("chown", "www-data:www-data", "/var/log/lighttpd")
    run("install", "-d", "-o", "www-data", "-g", "www-data", "-m", "0750", "/run/lighttpd")
    # The program and the page where the web server's user reaches them, whatever the
    # permissions of the folders above the build.
    program = os.path.join(work, "soapgate")
    shutil.copy2(os.path.join(args.bin, "soapgate"), program)
    www = os.path.join(work, "www")
    shutil.copytree(os.path.join(args.source, "www"), www)
    for snippet in glob.glob(os.path.join(args.source, "deploy/lighttpd/*.conf")):
        with open(snippet) as f:
            text = f.read()
        text = text.replace("/usr/lib/cgi-bin/soapgate", program)
        text = text.replace("/usr/share/gateway-tools/www/", www + "/")
        with open(os.path.join("/etc/lighttpd/conf-available", os.path.basename(snippet)),
                  "w") as f:
            f.write(text)
    run("lighty-enable-mod", SNIPPETS[args.mode])
    run("lighttpd", "-tt", "-f", "/etc/lighttpd/lighttpd.conf")
    log = open(os.path.join(work, "lighttpd.out"), "w")
    proc = subprocess.Popen(["lighttpd", "-D", "-f", "/etc/lighttpd/lighttpd.conf"],
                            stdout=log, stderr=subprocess.STDOUT)

    def listens():
        try:
            socket.create_connection(("127.0.0.1", 80), timeout=1).close()
            return True
        except OSError:
            return False

    wait_until("lighttpd listens on port 80", listens, 10)
    return proc


# ---- The browser -------------------------------------------------------------------------------

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                  "--window-size=1000,900"]


def start_browser(work):
    """A fresh Chromium profile; None with the reason when Chromium cannot start here."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, f"python3-selenium is missing ({e})"
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.path.exists(path):
            return None, f"{path} is missing"
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={work}/profile"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except Exception as e:  # any start failure of the browser or its driver
        return None, f"Chromium did not start: {str(e).splitlines()[0] if str(e) else e!r}"
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    driver.downloads = downloads
    return driver, None


def page_url(points, trend):
    params = [("p", f"{channel}:{label}") for channel, label in points]
    params.append(("t", ",".join(str(c) for c in trend)))
    return BASE + "#" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


class Page:
    """What the test reads from and does on the page."""

    def __init__(self, driver):
        from selenium.webdriver.common.by import By
        self.d, self.By = driver, By

    def row(self, channel):
        return self.d.find_element(self.By.CSS_SELECTOR, f'tr[data-channel="{channel}"]')

    def cell(self, channel, name):
        return self.row(channel).find_element(self.By.CSS_SELECTOR, f".{name}").text

    def state(self, channel):
        return self.row(channel).get_attribute("data-state")

    def samples(self):
        return int(self.d.find_element(self.By.ID, "trend-info").get_attribute("data-samples"))

    def drawn(self):
        return self.d.execute_script(
            "const c = Chart.getChart(document.getElementById('trend'));"
            "return c.data.datasets.length ? c.data.datasets[0].data.length : 0;")

    def wait_state(self, channel, state, limit):
        return wait_until(f"channel {channel} is {state}",
                          lambda: self.state(channel) == state, limit)


# ---- The checks --------------------------------------------------------------------------------

def check_values_and_labels(page, server):
    page.wait_state(1, "fresh", 5)
    page.wait_state(2, "fresh", 5)
    for channel in (1, 2):
        shown = page.cell(channel, "value")
        assert float(shown) == float(server.read(channel)), (channel, shown)
    assert page.cell(1, "value") == "12.500000", page.cell(1, "value")
    # The label from the address is text: shown as written, no element made of it.
    assert page.cell(2, "label") == XSS_LABEL, page.cell(2, "label")
    assert page.d.execute_script("return document.querySelectorAll('img').length") == 0
    page.wait_state(999, "failed", 5)
    assert page.cell(999, "value") == "—", page.cell(999, "value")
    assert "refused by the data server" in page.cell(999, "state"), page.cell(999, "state")


def check_change_shows_within_two_intervals(page, server):
    page.wait_state(1, "fresh", 5)
    server.write(1, "42.25")
    start = time.monotonic()
    # The bound is two intervals and a little for the browser and the web server themselves.
    wait_until("the changed value is shown",
               lambda: page.cell(1, "value") == "42.250000", 2 * INTERVAL + 0.5)
    return f"shown after {time.monotonic() - start:.2f} s"


def check_trend_and_request_rate(page, server):
    n0, reads0, t0 = page.samples(), server.reads_logged(1), time.monotonic()
    wait_until("three more trend samples", lambda: page.samples() >= n0 + 3, 3 * INTERVAL + 1)
    n1, reads1, t1 = page.samples(), server.reads_logged(1), time.monotonic()
    ticks = (t1 - t0) / INTERVAL
    assert n1 - n0 <= ticks + 1, f"{n1 - n0} samples in {ticks:.1f} intervals"
    assert reads1 - reads0 <= ticks + 1, f"{reads1 - reads0} reads of one channel in {ticks:.1f} intervals"
    return f"{n1 - n0} samples and {reads1 - reads0} reads of channel 1 in {t1 - t0:.1f} s"


def check_write_by_keyboard(page, server):
    from selenium.webdriver.common.keys import Keys
    button = page.row(1).find_element(page.By.XPATH, ".//button[starts-with(text(), 'Set')]")
    page.d.execute_script("arguments[0].focus()", button)
    page.d.switch_to.active_element.send_keys(Keys.ENTER)
    field = page.d.switch_to.active_element
    assert field.get_attribute("id") == "write-value", field.get_attribute("id")
    field.send_keys("21.5", Keys.ENTER)
    question = page.d.find_element(page.By.ID, "write-question").text
    assert "21.5" in question and "channel 1" in question, question
    assert server.read(1) == "42.25", "written before the confirmation"
    confirm = page.d.switch_to.active_element
    assert confirm.get_attribute("id") == "write-confirm", confirm.get_attribute("id")
    confirm.send_keys(Keys.ENTER)
    result = wait_until("the write's result", lambda: (
        page.d.find_element(page.By.ID, "write-result").text
        if "Read back" in page.d.find_element(page.By.ID, "write-result").text else None), 5)
    assert result == "Written. Read back: 21.500000", result
    assert server.read(1) == "21.500000", server.read(1)
    page.d.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_until("the dialog closes", lambda: not page.d.execute_script(
        "return document.getElementById('write-dialog').open"), 2)


def check_data_server_down_and_back(page, server):
    server.stop()
    for channel in (1, 2):
        page.wait_state(channel, "failed", 3 * INTERVAL + 1)
        assert "data server unreachable" in page.cell(channel, "state"), page.cell(channel, "state")
        assert page.cell(channel, "value") == "—", page.cell(channel, "value")
    server.start()
    for channel in (1, 2):
        page.wait_state(channel, "fresh", 3 * INTERVAL + 1)


def check_pause_and_csv(page, server):
    pause = page.d.find_element(page.By.ID, "pause")
    pause.click()
    drawn, n0 = page.drawn(), page.samples()
    wait_until("samples go on while paused", lambda: page.samples() >= n0 + 2, 2 * INTERVAL + 1)
    assert page.drawn() == drawn, "the paused trend was redrawn"
    pause.click()
    wait_until("the resumed trend is redrawn", lambda: page.drawn() > drawn, 2 * INTERVAL + 1)
    page.d.find_element(page.By.ID, "csv").click()
    path = wait_until("the CSV file", lambda: [p for p in glob.glob(page.d.downloads + "/*.csv")],
                      5)[0]
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == f'time,"Boiler flow (channel 1)","{XSS_LABEL} (channel 2)"', lines[0]
    assert len(lines) >= page.samples(), (len(lines), page.samples())
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT[\d:.]+Z,[-\d.]*,[-\d.]*", lines[-1]), lines[-1]
    return f"{len(lines) - 1} rows"


def check_view_kept_in_storage(page, server):
    page.d.get(BASE)
    page.wait_state(1, "fresh", 5)
    assert page.cell(2, "label") == XSS_LABEL
    assert "p=1" in urllib.parse.unquote(page.d.current_url), page.d.current_url


def check_phone_width_and_screenshot(page, server, screenshot):
    page.d.set_window_size(390, 844)
    # The trend's canvas follows its box through a resize observer, a frame or more after the
    # window changed: the page is given up to 3 s to settle before its width is judged.
    deadline = time.monotonic() + 3
    while True:
        width = page.d.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")
        if width[0] <= width[1] or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert width[0] <= width[1], f"page {width[0]} px wide at a window of {width[1]} px"
    page.d.set_window_size(1000, 1100)
    if screenshot:
        # A supply and a return temperature that move, for the picture.
        for k in range(8):
            server.write(1, f"{55 + 1.5 * k - 0.2 * k * k:.2f}")
            server.write(2, f"{41 + 0.6 * k:.2f}")
            time.sleep(INTERVAL)
        page.d.save_screenshot(screenshot)
        return f"screenshot {screenshot}"


def check_no_console_error_nor_foreign_request(page, server):
    import json
    errors = [e["message"] for e in page.d.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, errors
    foreign = set()
    for entry in page.d.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.requestWillBeSent":
            continue
        # The browser's own pages (chrome://) load their parts; the page's requests, and every
        # request over the network, must go to the page's own server.
        url = message["params"]["request"]["url"]
        ours = message["params"].get("documentURL", "").startswith(BASE)
        if (ours or re.match(r"(https?|wss?|ftp)://", url)) and \
                not url.startswith(("http://127.0.0.1/", "blob:http://127.0.0.1/")):
            foreign.add(url)
    assert not foreign, sorted(foreign)
    # An alert would have been open; none was.
    from selenium.common.exceptions import NoAlertPresentException
    try:
        page.d.switch_to.alert.text
        raise AssertionError("an alert is open")
    except NoAlertPresentException:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=SNIPPETS, required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    args.source, args.bin = os.path.abspath(args.source), os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix="points-page-", dir="/tmp")
    os.chmod(work, 0o755)
    lighttpd = driver = None
    server = DataServer(os.path.join(args.bin, "dataserver-standin"), work)
    passed = failed = 0
    try:
        lighttpd = start_lighttpd(args, work)
        server.start()
        server.write(1, "12.5")
        server.write(2, "-3.25")
        driver, why = start_browser(work)
        if driver is None:
            print(f"SKIP  points page ({args.mode}): {why}")
            return SKIP
        page = Page(driver)
        driver.get(page_url([(1, "Boiler flow"), (2, XSS_LABEL), (999, "Missing")], [1, 2]))
        checks = [
            ("values equal the stand-in's; labels are text", check_values_and_labels),
            ("a changed value shows within two intervals", check_change_shows_within_two_intervals),
            ("the trend gains a sample per interval; one read per channel per interval",
             check_trend_and_request_rate),
            ("a value set by keyboard reaches the stand-in and is read back",
             check_write_by_keyboard),
            ("data server stopped: failed with the reason; back: fresh",
             check_data_server_down_and_back),
            ("the trend pauses and downloads as CSV", check_pause_and_csv),
            ("the view comes back from the browser's storage", check_view_kept_in_storage),
            ("readable at a phone's width",
             lambda p, s: check_phone_width_and_screenshot(p, s, args.screenshot)),
            ("no console error, no request to another host, no alert",
             check_no_console_error_nor_foreign_request),
        ]
        for name, check in checks:
            try:
                note = check(page, server)
                print(f"PASS  {args.mode:7} {name}" + (f" ({note})" if note else ""))
                passed += 1
            except Exception as e:
                print(f"FAIL  {args.mode:7} {name}: {e}")
                traceback.print_exc(limit=3)
                failed += 1
    finally:
        if driver is not None:
            driver.quit()
        server.stop()
        if lighttpd is not None:
            lighttpd.terminate()
            lighttpd.wait(timeout=10)
        if failed:
            for name in ("lighttpd.out", "standin.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print(f"--- {name}")
                    print(open(path).read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
