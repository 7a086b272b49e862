#!/usr/bin/env python3
"""End-to-end tests of the window: Xvfb + WebKitWebDriver driving the real
`rizuzavov --automation` in a temporary test profile.

    e2e/run_e2e.py <path to rizuzavov> [--artifacts DIR]

Starts its own virtual display and driver, points HOME, the XDG folders and
SORVI_DATA_DIR at a temporary directory, runs the checks, saves screenshots
(and the profile's logs) under the artefact directory, stops everything it
started, and prints "e2e: N passed, M failed". Exit status 0 only when every
check passed. Standard library only.
"""
import argparse
import base64
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

STARTUP_TIMEOUT = 60  # seconds: bounded waits for Xvfb, the driver and the page
SESSION_ATTEMPTS = 5  # starts of the driver and the program before a suite fails at start-up
SCRIPT_TIMEOUT_MS = 60000

SETTINGS_DEFAULTS = {
    "language": "ar", "theme": "system", "activeModel": "", "embeddingModel": "", "contextSize": "4096",
    "threads": "0", "catalogUrl": "", "onboarded": "false", "ragTopK": "4",
}


class WebDriverError(Exception):
    pass


class Driver:
    """A minimal W3C WebDriver client over one HTTP connection per request."""

    def __init__(self, port):
        self.port = port
        self.session = None

    def request(self, method, path, body=None, timeout=90):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, path, body=data, headers=headers)
            response = conn.getresponse()
            payload = json.loads(response.read() or b"{}")
        finally:
            conn.close()
        if response.status >= 400:
            raise WebDriverError(f"{method} {path}: {response.status} {payload}")
        return payload.get("value")

    def s(self, method, suffix, body=None):
        return self.request(method, f"/session/{self.session}{suffix}", body)

    def start(self, binary, args=("--automation",)):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.request("POST", "/session", caps, timeout=STARTUP_TIMEOUT)
        self.session = value["sessionId"]

    def execute_async(self, body, *args):
        """Runs `body` as an async function; its return value is the result."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async (...args) => {{ {body} }})(...Array.from(arguments).slice(0, -1))"
                  ".then(v => done({ok: v === undefined ? null : v}), e => done({thrown: e === undefined ? null : e}));")
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def execute(self, body, *args):
        return self.s("POST", "/execute/sync", {"script": body, "args": list(args)})

    def screenshot(self, path):
        png = base64.b64decode(self.s("GET", "/screenshot"))
        Path(path).write_bytes(png)


def invoke_js(cmd_expr, args_expr="{}"):
    return f"return await window.__RIZUZ__.invoke({cmd_expr}, {args_expr});"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=STARTUP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception:  # noqa: BLE001 - keep polling until the deadline
            pass
        time.sleep(0.1)
    raise TimeoutError(f"timed out waiting for {what}")


def descendants(pid):
    """Every process below `pid`, from /proc."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry.name))
    found, stack = [], [pid]
    while stack:
        for child in children.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=5)


def end_processes(pids, grace=5):
    """Asks each process to end, and kills the ones still there after `grace` seconds."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(Path(f"/proc/{p}").exists() for p in pids):
        time.sleep(0.1)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Canary:
    """A loopback HTTP server that records every request it receives: the page
    must never reach it, so an empty record shows the policy held."""

    def __init__(self):
        self.requests = []
        canary = self

        class Handler(BaseHTTPRequestHandler):
            def handle_one_request(self):
                canary.requests.append(self.client_address)
                super().handle_one_request()

            def do_GET(self):  # noqa: N802 - the http.server naming
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "text/plain")
                self.end_headers()
                self.wfile.write(b"canary")

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Harness:
    def __init__(self, binary, artifacts):
        self.binary = str(Path(binary).resolve())
        self.artifacts = Path(artifacts)
        self.tmp = Path(tempfile.mkdtemp(prefix="rizuzavov-e2e-"))
        self.data = self.tmp / "profile"
        self.answers = self.tmp / "dialog-answers.jsonl"
        self.xvfb = None
        self.driver_proc = None
        self.driver = None
        self.passed = []
        self.failed = []
        # Further variables for the program (the test profile's replacements).
        self.extra_env = {}

    # ---- set-up and tear-down

    def start(self):
        self.start_display()
        self.start_session()
        self.driver.s("POST", "/url", {"url": "rizuz://localhost/index.html"})
        wait_for(lambda: self.driver.execute("return document.readyState") == "complete", "the page")

    def start_session(self):
        """Starts the driver and, through its session, the program. Both pick
        loopback ports that another program may take first (the driver's own
        port, the web view's inspector port): a session that does not start
        stops both, and they start again on fresh ports, a bounded number of
        times."""
        for attempt in range(1, SESSION_ATTEMPTS + 1):
            try:
                self.start_driver()
                self.driver.start(self.binary)
                return
            except Exception as e:  # noqa: BLE001 - tried again below, the last failure is raised
                if attempt == SESSION_ATTEMPTS:
                    raise
                print(f"e2e: the session did not start ({e}); stopping the driver and the program and starting "
                      f"both again on fresh ports (try {attempt + 1} of {SESSION_ATTEMPTS})", flush=True)
                self.stop_driver()

    def stop_driver(self):
        """Ends the program, then the driver (and what it started)."""
        end_processes(self.app_pids())
        stop(self.driver_proc)
        self.driver_proc = None
        self.driver = None
        self.driver_log.close()

    def start_display(self):
        self.artifacts.mkdir(parents=True, exist_ok=True)
        home = self.tmp / "home"
        for d in (home, self.data, home / ".cache", home / ".config", home / ".local/share", home / "run"):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(home / "run", 0o700)
        self.answers.write_text("")
        (self.artifacts / "webdriver.log").write_bytes(b"")  # each start of the driver adds its lines

        # A display number of our own, well away from the ones other X servers
        # on this machine pick first (0, 1, 99, ...), so that no other server
        # takes over or removes its socket while the tests run.
        for _ in range(20):
            display = random.randrange(1000, 30000)
            if not Path(f"/tmp/.X11-unix/X{display}").exists() and not Path(f"/tmp/.X{display}-lock").exists():
                break
        self.xvfb = subprocess.Popen(
            ["Xvfb", f":{display}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for(lambda: self.xvfb.poll() is None and Path(f"/tmp/.X11-unix/X{display}").exists(), "Xvfb")
        self.display = f":{display}"

    def start_driver(self):
        home = self.tmp / "home"
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display,
            "HOME": str(home),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_RUNTIME_DIR": str(home / "run"),
            "SORVI_PROFILE": "test",
            "SORVI_DATA_DIR": str(self.data),
            "SORVI_TEST_DIALOG_ANSWERS": str(self.answers),
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",  # the sanitizer program's reports name their frames
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            **self.extra_env,
        }
        env.update(getattr(self, "extra_env", {}))  # a suite's own test variables
        # The driver takes its port from its command line only: a port is
        # chosen free and released, and a driver that could not bind it
        # (another program took it first) has ended, which the wait sees.
        port = free_port()
        self.driver_log = open(self.artifacts / "webdriver.log", "ab")
        self.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=self.driver_log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        self.driver = Driver(port)

        def answers():
            if self.driver_proc.poll() is not None:
                return "ended"
            return self.driver.request("GET", "/status", timeout=2) is not None

        if wait_for(answers, "WebKitWebDriver") == "ended":
            raise RuntimeError(f"WebKitWebDriver ended ({self.driver_proc.returncode}) on port {port}")

    def app_pids(self):
        if self.driver_proc is None:
            return []
        pids = []
        for pid in descendants(self.driver_proc.pid):
            try:
                if os.readlink(f"/proc/{pid}/exe") == self.binary:
                    pids.append(pid)
            except OSError:
                pass
        return pids

    def shutdown(self):
        app = self.app_pids()
        if self.driver is not None and self.driver.session is not None:
            try:
                self.driver.request("DELETE", f"/session/{self.driver.session}", timeout=10)
            except Exception:  # noqa: BLE001 - "no such window" is expected here
                pass
        end_processes(app)
        stop(self.driver_proc)
        if self.driver_proc is not None:
            self.driver_log.close()
        stop(self.xvfb)
        logs = self.data / "logs"
        if logs.is_dir():
            shutil.copytree(logs, self.artifacts / "profile-logs", dirs_exist_ok=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- checks

    def check(self, name, fn):
        try:
            # A check may return a note (a measured figure, as text) for its line.
            note = fn()
            self.passed.append(name)
            print(f"  ok    {name}" + (f" ({note})" if isinstance(note, str) and note else ""))
        except Exception as e:  # noqa: BLE001 - report every failure and go on
            self.failed.append(name)
            print(f"  FAIL  {name}: {e}")
            if not isinstance(e, AssertionError):
                traceback.print_exc(limit=3)

    def js(self, body, *args):
        answer = self.driver.execute_async(body, *args)
        if "thrown" in answer:
            return ("rejected", answer["thrown"])
        return ("resolved", answer["ok"])

    def run(self):
        d = self.driver

        def window():
            rect = d.s("GET", "/window/rect")
            assert (rect["width"], rect["height"]) == (1200, 800), f"window rect {rect}"
            assert d.s("GET", "/title") == "سورفي | Sorvi"
            assert self.js("return window.isSecureContext && location.origin") == ("resolved", "rizuz://localhost")
            d.screenshot(self.artifacts / "window.png")

        def front_end_opens_on_the_arabic_guide():
            # The built front end, not the placeholder page that a program built
            # without ui/dist serves, and its first screen: the onboarding
            # wizard's welcome, right to left in Arabic.
            placeholder = d.execute("return !!document.querySelector('link[href=\"/placeholder.css\"]')")
            assert not placeholder, "the placeholder page is shown: build ui/ and then the program"
            assert d.execute("return !!document.querySelector('script[type=\"module\"]')"), "no front-end script"
            wait_for(lambda: d.execute("const h = document.querySelector('#root h1');"
                                       "return h && h.textContent === arguments[0]", "أهلاً بك في سورفي"),
                     "the onboarding welcome")
            assert d.execute("return [document.documentElement.dir, document.documentElement.lang]") == ["rtl", "ar"]
            start = d.execute("return [...document.querySelectorAll('#root button')].map(b => b.textContent.trim())")
            assert any("ابدأ" in text for text in start), start
            assert d.execute("return getComputedStyle(document.querySelector('#root h1')).direction") == "rtl"
            d.screenshot(self.artifacts / "onboarding.png")

        env = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}

        def sorvi_window():
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, timeout=10,
                                  check=True).stdout.decode("utf-8", "replace")
            line = next((l for l in tree.splitlines() if "Sorvi" in l and "1200x800" in l), None)
            return line.split()[0] if line else None

        def native_window():
            win = sorvi_window()
            assert win is not None, "no 1200x800 window titled Sorvi"
            name = subprocess.run(["xprop", "-id", win, "_NET_WM_NAME", "WM_NORMAL_HINTS"], env=env,
                                  capture_output=True, timeout=10, check=True).stdout.decode("utf-8", "replace")
            assert '"Sorvi | سورفي"' in name, name
            assert "minimum size: 820 by 560" in name, name
            info = subprocess.run(["xwininfo", "-id", win], env=env, capture_output=True, timeout=10,
                                  check=True).stdout.decode()
            x = int(info.split("Absolute upper-left X:")[1].split()[0])
            y = int(info.split("Absolute upper-left Y:")[1].split()[0])
            assert (x, y) == ((1600 - 1200) // 2, (1000 - 800) // 2), (x, y)

        def policy_blocks_network_and_inline_scripts():
            canary = Canary()
            try:
                # The canary answers anyone, so only the policy can keep the page away.
                assert self.js("try { await fetch(arguments[0] + '/fetch'); return 'loaded'; } "
                               "catch (e) { return 'refused'; }", canary.url) == ("resolved", "refused")
                assert self.js("const img = new Image(); const done = new Promise(r => { img.onload = () => r('loaded');"
                               "img.onerror = () => r('refused'); }); img.src = arguments[0] + '/image.png';"
                               "return await done;", canary.url) == ("resolved", "refused")
                time.sleep(0.3)
                assert canary.requests == [], f"the canary was reached: {canary.requests}"
            finally:
                canary.close()
            assert self.js("const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true';"
                           "document.head.appendChild(s); await new Promise(r => setTimeout(r, 100));"
                           "return window.__inlineRan === true") == ("resolved", False)

        def bridge_is_frozen():
            assert self.js("window.__RIZUZ__ = null; try { window.__RIZUZ__.invoke = null } catch (e) {}"
                           "return typeof window.__RIZUZ__.invoke === 'function' && window.__RIZUZ__.shell") \
                == ("resolved", True)

        def settings_defaults():
            assert self.js(invoke_js("'get_settings'")) == ("resolved", SETTINGS_DEFAULTS)

        def echo_round_trip():
            args = {"text": "مرحبا \"بالعالم\" \\ \u2028 end", "n": 5, "list": [1, None, True]}
            assert self.js(invoke_js("'__test_echo'", "arguments[0]"), args) == ("resolved", args)

        def coded_failure():
            outcome, value = self.js(invoke_js("'__test_fail_coded'"))
            assert outcome == "rejected"
            assert value == {"code": "test_failure", "message": "test_failure: a coded failure"}, value
            assert list(value.keys()) == ["code", "message"]

        def refusals():
            cases = [
                ("nope", "Command nope not found"),
                ("Get_settings", "Command Get_settings not found"),
                ("plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"),
                ("plugin:window|close", "Command plugin:window|close not allowed by ACL"),
                ("plugin:process|exit", "Command plugin:process|exit not allowed by ACL"),
                ("plugin:image|from_path", "Command plugin:image|from_path not allowed by ACL"),
                ("plugin:nosuch|op", "plugin nosuch not found"),
                ("plugin:dialog|nope", "Command plugin:dialog|nope not found"),
            ]
            for cmd, text in cases:
                assert self.js(invoke_js("arguments[0]"), cmd) == ("rejected", text), cmd

        def version():
            assert self.js(invoke_js("'plugin:app|version'")) == ("resolved", "0.1.1")

        def wrong_key_refused_and_logged_without_payload():
            marker = "PAYLOAD-MARKER-7f3a"
            outcome, value = self.js(
                "const text = JSON.stringify({key: '0'.repeat(64), cmd: '__test_echo', args: {secret: arguments[0]}});"
                "return JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(text));", marker)
            assert outcome == "resolved" and value == {"ok": False, "error": "IPC request refused: invalid invoke key"}, value
            logs = "".join(p.read_text(errors="replace") for p in (self.data / "logs").glob("*.log"))
            assert "invalid invoke key" in logs or "wrong invoke key" in logs, "refusal not logged"
            assert marker not in logs, "payload was logged"

        def stream_in_order_before_settling():
            outcome, value = self.js(
                "const got = []; const ch = new window.__RIZUZ__.Channel(m => got.push(m));"
                "const result = await window.__RIZUZ__.invoke('__test_stream', {onEvent: ch});"
                "return {result, seen: got.length, ordered: got.every((m, i) => m.index === i),"
                "        text: got.length ? got[999].text : null};")
            assert outcome == "resolved", value
            assert value["result"] == 1000 and value["seen"] == 1000 and value["ordered"], \
                {k: value[k] for k in ("result", "seen", "ordered")}
            assert value["text"] == "مرحبا \"999\" \\ سطر\u2028فاصل", value["text"]

        def page_scripts_cannot_deliver_events():
            # Only the native side's scripts carry the delivery key: events a
            # page script hands in, with any key, never reach the channel.
            outcome, value = self.js(
                "const got = []; const ch = new window.__RIZUZ__.Channel(m => got.push(m));"
                "const id = ch.toJSON().__channel__; const b = window.__RIZUZ__;"
                "for (const k of [undefined, '', 'x', '0'.repeat(64)]) {"
                "  try { b._deliver(k, id, 0, '\"forged\"'); b._end(k, id, 1); } catch (e) {} }"
                "try { b._deliver(id, 0, '\"forged\"'); } catch (e) {}"
                "await window.__RIZUZ__.invoke('__test_stream', {onEvent: ch, count: 2});"
                "return got.map(m => m.index);")
            assert (outcome, value) == ("resolved", [0, 1]), value

        def channel_handler_errors_do_not_stop_delivery():
            outcome, value = self.js(
                "const got = []; window.onerror = () => true;"
                "const ch = new window.__RIZUZ__.Channel(m => { got.push(m.index); if (m.index === 0) throw new Error('x'); });"
                "await window.__RIZUZ__.invoke('__test_stream', {onEvent: ch, count: 3}); return got;")
            assert (outcome, value) == ("resolved", [0, 1, 2]), value

        def dialogs_answer_from_script():
            self.answers.write_text("\n".join(json.dumps(a) for a in [
                "/tmp/models/a.gguf", ["/tmp/docs/a.pdf", "/tmp/docs/b.txt"], "/tmp/out/sorvi-backup.sbak", "Yes",
            ]) + "\n")
            assert self.js(invoke_js("'plugin:dialog|open'",
                                     "{multiple: false, filters: [{name: 'GGUF', extensions: ['gguf']}]}")) \
                == ("resolved", "/tmp/models/a.gguf")
            assert self.js(invoke_js("'plugin:dialog|open'",
                                     "{multiple: true, filters: [{name: 'knowledge.files', extensions: ['pdf', 'txt']}]}")) \
                == ("resolved", ["/tmp/docs/a.pdf", "/tmp/docs/b.txt"])
            assert self.js(invoke_js("'plugin:dialog|save'",
                                     "{defaultPath: 'sorvi-backup.sbak', filters: [{name: 'Sorvi', extensions: ['sbak']}]}")) \
                == ("resolved", "/tmp/out/sorvi-backup.sbak")
            ask = "{message: 'Delete?', kind: 'warning', buttons: 'YesNo'}"
            assert self.js(invoke_js("'plugin:dialog|message'", ask)) == ("resolved", "Yes")
            assert self.js(invoke_js("'plugin:dialog|message'", ask)) == ("resolved", "No")  # queue empty: dismissed
            assert self.js(invoke_js("'plugin:dialog|open'", "{}")) == ("resolved", None)
            asked = [json.loads(line) for line in Path(str(self.answers) + ".asked").read_text().splitlines()]
            assert asked[0] == {"op": "open", "args": {"multiple": False,
                                                       "filters": [{"name": "GGUF", "extensions": ["gguf"]}]}}, asked[0]

        def opener_scope():
            for url in ("file:///etc/passwd", "javascript:alert(1)", "FILE:///tmp/x", "data:text/html,x"):
                assert self.js(invoke_js("'plugin:opener|open_url'", "{url: arguments[0]}"), url) \
                    == ("rejected", f"Not allowed to open url {url}"), url
            for url in ("https://example.com/a", "HTTP://example.com", "mailto:a@example.com", "tel:+123"):
                assert self.js(invoke_js("'plugin:opener|open_url'", "{url: arguments[0]}"), url) \
                    == ("resolved", None), url

        def zoom_shortcuts_do_nothing():
            before = d.execute("return [window.devicePixelRatio, window.innerWidth]")
            keys = []
            for key in ("+", "=", "-", "0"):
                keys += [{"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": key},
                         {"type": "keyUp", "value": key}, {"type": "keyUp", "value": "\ue009"}]
            d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
            time.sleep(0.3)
            assert d.execute("return [window.devicePixelRatio, window.innerWidth]") == before

        def navigation_stays_in_origin():
            d.execute("location.href = 'file:///etc/hostname'")
            time.sleep(0.5)
            assert d.execute("return location.href").startswith("rizuz://localhost/")
            d.execute("window.open('https://example.com', '_blank')")
            handles = d.s("GET", "/window/handles")
            assert len(handles) == 1, handles

        def unknown_paths_show_the_entry_page():
            outcome, value = self.js("const r = await fetch('/settings'); "
                                     "return [r.status, r.headers.get('content-type'), (await r.text()).includes('id=\"root\"')];")
            assert (outcome, value) == ("resolved", [200, "text/html", True]), value

        for name, fn in [
            ("window size, title, secure origin, screenshot", window),
            ("the built front end opens on the Arabic right-to-left guide", front_end_opens_on_the_arabic_guide),
            ("native window: title, 1200x800, minimum 820x560, centred", native_window),
            ("policy refuses outside fetch and inline scripts", policy_blocks_network_and_inline_scripts),
            ("bridge global is frozen", bridge_is_frozen),
            ("get_settings answers the defaults", settings_defaults),
            ("arguments round-trip with Arabic text", echo_round_trip),
            ("a coded failure rejects with exactly {code, message}", coded_failure),
            ("refusals: not found, ACL, unknown group or operation", refusals),
            ("application version", version),
            ("a wrong invoke key is refused and logged without its payload", wrong_key_refused_and_logged_without_payload),
            ("1,000 Arabic channel events arrive in order before the answer", stream_in_order_before_settling),
            ("page scripts cannot deliver channel events", page_scripts_cannot_deliver_events),
            ("a throwing channel handler still gets later events", channel_handler_errors_do_not_stop_delivery),
            ("scripted open, save and message dialogs", dialogs_answer_from_script),
            ("opener scope", opener_scope),
            ("unknown paths serve the entry page", unknown_paths_show_the_entry_page),
            ("zoom shortcuts do nothing", zoom_shortcuts_do_nothing),
            ("navigation stays inside the app origin", navigation_stays_in_origin),
        ]:
            self.check(name, fn)
        try:
            d.screenshot(self.artifacts / "final.png")
        except Exception:  # noqa: BLE001
            pass

        def restart():
            # Last: the new process image is no longer under the driver's session.
            log = self.data / "logs" / "sorvi.log"
            opened = log.read_text().count("window opened")
            try:
                d.execute("window.__RIZUZ__.invoke('plugin:process|restart'); return null")
            except WebDriverError:
                pass  # the automation session ends with the old window
            wait_for(lambda: log.read_text().count("window opened") == opened + 1, "the restarted window", timeout=30)
            assert "restarting" in log.read_text()
            wait_for(sorvi_window, "the new window", timeout=30)
            assert self.app_pids(), "the program did not come back"

        self.check("restart runs the exit path and opens a new window", restart)


class ChatPage:
    """Driving the chat view, for harnesses whose page runs the real front end."""

    def element(self, selector, using="css selector"):
        found = self.driver.s("POST", "/element", {"using": using, "value": selector})
        return next(iter(found.values()))

    def click(self, selector, using="css selector"):
        self.driver.s("POST", f"/element/{self.element(selector, using)}/click", {})

    def send(self, text):
        field = self.element("[data-testid=composer-input]")
        self.driver.s("POST", f"/element/{field}/value", {"text": text})
        self.click("[data-testid=send-button]")

    def reply_done(self, count):
        return self.driver.execute(
            "const m = document.querySelectorAll('[data-testid=message][data-role=assistant]');"
            "return m.length >= arguments[0] && m[m.length - 1].getAttribute('data-streaming') !== 'true';", count)

    def attach(self, paths, chips, timeout=120):
        """Attaches the files through the composer (the open dialog answers
        from the scripted queue) and waits for `chips` chips and the end of
        indexing."""
        self.answers.write_text(json.dumps([str(p) for p in paths]) + "\n")
        self.click("[data-testid=attach-button]")
        wait_for(lambda: self.driver.execute(
            "return document.querySelectorAll('[data-testid=attachment-chip]').length") == chips,
            f"{chips} chip(s)", timeout=timeout)
        wait_for(lambda: not self.driver.execute(
            "return !!document.querySelector('[data-testid=attachment-progress]')"), "indexing to end", timeout=timeout)

    def invoke(self, cmd, args=None):
        """Calls a command from the page; its answer, or an AssertionError when it rejects."""
        outcome, value = self.js(invoke_js("arguments[0]", "arguments[1]"), cmd, args or {})
        assert outcome == "resolved", (cmd, value)
        return value

    def open_chat(self, settings):
        """Stores the settings, reloads the page and waits for the chat view."""
        for key, value in settings.items():
            self.invoke("set_setting", {"key": key, "value": value})
        self.driver.s("POST", "/refresh", {})
        wait_for(lambda: self.driver.execute("return !!document.querySelector('[data-testid=composer-input]')"),
                 "the chat view", timeout=30)


def run_harness(harness, artifacts):
    """Starts, runs and always shuts down a harness; prints the closing line."""
    for tool in ("Xvfb", "WebKitWebDriver", "xwininfo", "xprop"):
        if shutil.which(tool) is None:
            print(f"e2e: {tool} is missing (run scripts/install-deps.sh)")
            return 1
    try:
        print("e2e: starting Xvfb, WebKitWebDriver and the application")
        harness.start()
        harness.run()
    except Exception as e:  # noqa: BLE001
        harness.failed.append("start-up")
        print(f"  FAIL  start-up: {e}")
        traceback.print_exc(limit=5)
    finally:
        harness.shutdown()
    print(f"e2e: {len(harness.passed)} passed, {len(harness.failed)} failed (artefacts in {artifacts})")
    return 0 if not harness.failed else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--artifacts", default="build/e2e-artifacts")
    args = parser.parse_args()
    return run_harness(Harness(args.binary, args.artifacts), args.artifacts)


if __name__ == "__main__":
    sys.exit(main())
