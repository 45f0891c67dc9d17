#!/usr/bin/env python3
"""Drives Debian's Chromium, headless, through chromedriver's WebDriver API
against a running kestro-web: loads BASE/, types a last name into the search
form, clicks Search, clicks the result's link and finds the record on the
call's page. Usage: browser_test.py BASE LAST CALL TEXT [SCREENSHOT]
Exit 0 when every step held, 1 with a message when one did not, 77 when
Chromium or chromedriver is not installed."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return json.loads(answer.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read()[:300])) from e

    def session_call(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def find(self, css):
        found = self.session_call("POST", "/element", {"using": "css selector", "value": css})
        if not isinstance(found, dict) or ELEMENT not in found:
            raise RuntimeError("no element %s: %r" % (css, found))
        return found[ELEMENT]

    def wait_url(self, part, seconds=10):
        end = time.monotonic() + seconds
        url = ""
        while time.monotonic() < end:
            url = self.session_call("GET", "/url")
            if part in url:
                return url
            time.sleep(0.05)
        raise RuntimeError("the browser is at %s, not at ...%s" % (url, part))


def fail(text):
    print("browser test: " + text)
    sys.exit(1)


def main():
    base, last, call, text = sys.argv[1:5]
    shot = sys.argv[5] if len(sys.argv) > 5 else ""
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("browser test skipped: chromium or chromedriver is not installed")
        sys.exit(77)
    profile = tempfile.mkdtemp(prefix="kestro-web-chromium-")
    port = free_port()
    log = open(os.path.join(profile, "chromedriver.log"), "w")
    driver_process = subprocess.Popen([chromedriver, "--port=%d" % port], stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    driver = Driver(port)
    try:
        end = time.monotonic() + 20
        while True:
            try:
                if driver.call("GET", "/status").get("ready"):
                    break
            except (OSError, RuntimeError):
                pass
            if time.monotonic() > end:
                fail("chromedriver did not start")
            time.sleep(0.1)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + os.path.join(profile, "user")]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        created = driver.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": args}}}})
        driver.session = created["sessionId"]

        driver.session_call("POST", "/url", {"url": base + "/"})
        field = driver.find("form#search input[name=last]")
        driver.session_call("POST", "/element/%s/value" % field, {"text": last})
        driver.session_call("POST", "/element/%s/click" % driver.find("form#search button"), {})
        driver.wait_url("/search?")
        link = driver.find('#matches a[href="/call/%s"]' % call)
        driver.session_call("POST", "/element/%s/click" % link, {})
        driver.wait_url("/call/" + call)
        source = driver.session_call("GET", "/source")
        if text not in source:
            fail("the call's page lacks %r:\n%s" % (text, source[:2000]))
        # The style sheet was let in by the page's policy and applied.
        width = driver.session_call("POST", "/execute/sync", {
            "script": "return getComputedStyle(document.body).maxWidth", "args": []})
        if width in ("", "none"):
            fail("the style sheet was not applied (max-width %r)" % width)
        if shot:
            with open(shot, "wb") as out:
                out.write(base64.b64decode(driver.session_call("GET", "/screenshot")))
        driver.session_call("DELETE", "")
        driver.session = None
    except RuntimeError as e:
        fail(str(e))
    finally:
        if driver.session:
            try:
                driver.session_call("DELETE", "")
            except (OSError, RuntimeError):
                pass
        driver_process.terminate()
        try:
            driver_process.wait(10)
        except subprocess.TimeoutExpired:
            driver_process.kill()
        log.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("browser test: passed")


if __name__ == "__main__":
    main()
