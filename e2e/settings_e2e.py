#!/usr/bin/env python3
"""End-to-end test of the settings view: the real program in a window under
Xvfb, driven by WebKitWebDriver, in a fresh test profile.

    e2e/settings_e2e.py <path to rizuzavov> [--artifacts DIR]

The view is shown in Arabic and in English (screenshots in the artefact
directory); the language select flips the page's direction at once; the dark
theme marks <html> and survives a reload; a context length is saved and read
back; the guide button shows the first-run wizard. In Arabic, a backup made
through the scripted save dialog shows its toast and the last-backup line,
deleting with the Arabic word empties the sidebar at once, and restoring that
backup (box ticked) brings the conversations back with none open. The privacy
checks are reported as skipped while the program has no `get_privacy_status`
command.

Then the self-update: the build is packed twice with scripts/make-release.sh
and a key pair made for the run, as 0.1.1 (unpacked into a release folder,
from which the program runs) and as 0.1.2 (served with its manifest by a
loopback host named through the test profile's updater variables). The banner
offers 0.1.2 with its notes, the install shows its progress, and the program
comes back from the release folder, now holding 0.1.2, with nothing left in
the profile's caches or beside the folder. Before the update, an Arabic PDF
(drawn by the build's make-test-pdf) added to a conversation becomes ready:
the release carries the PDF text helper, nothing is copied beside the
program by hand; after it, the updated folder's helper reads such a PDF. This needs the engine beside the
build's executable (scripts/build-engine.sh).
Prints "e2e: N passed, M failed" for each part.
"""
import argparse
import base64
import json
import shutil
import subprocess
import sys
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_e2e import ChatPage, Harness, invoke_js, run_harness, wait_for  # noqa: E402

MISSING_PRIVACY = "Command get_privacy_status not found"
REPO = Path(__file__).resolve().parent.parent
NOTES = "Faster replies — ردود أسرع"


class SettingsHarness(ChatPage, Harness):
    def __init__(self, binary, artifacts):
        super().__init__(binary, artifacts)
        self.skipped = []

    def exists(self, selector):
        return self.driver.execute("return !!document.querySelector(arguments[0])", selector)

    def open_settings(self, settings):
        for key, value in settings.items():
            self.invoke("set_setting", {"key": key, "value": value})
        self.driver.s("POST", "/refresh", {})
        wait_for(lambda: self.exists("[data-testid=nav-settings]"), "the frame", timeout=30)
        self.click("[data-testid=nav-settings]")
        wait_for(lambda: self.exists("[data-testid=setting-language]"), "the settings view", timeout=30)

    def choose(self, setting, value):
        self.driver.execute(
            "const s = document.querySelector(`[data-testid=setting-${arguments[0]}]`);"
            "const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
            "set.call(s, arguments[1]); s.dispatchEvent(new Event('change', {bubbles: true})); return null;",
            setting, value)

    def run(self):
        d = self.driver
        self.open_settings({"onboarded": "true", "language": "ar", "theme": "light"})

        def both_languages():
            for language in ("ar", "en"):
                self.open_settings({"language": language})
                expected = "rtl" if language == "ar" else "ltr"
                assert d.execute("return document.documentElement.dir") == expected
                d.screenshot(self.artifacts / f"settings-{language}.png")

        def language_select_flips_direction():
            self.open_settings({"language": "en"})
            self.choose("language", "ar")
            wait_for(lambda: d.execute("return document.documentElement.dir") == "rtl", "rtl", timeout=30)
            self.choose("language", "en")
            wait_for(lambda: d.execute("return document.documentElement.dir") == "ltr", "ltr", timeout=30)

        def dark_theme_survives_a_reload():
            self.open_settings({"language": "en", "theme": "light"})
            self.choose("theme", "dark")
            wait_for(lambda: d.execute("return document.documentElement.classList.contains('dark')"), "dark",
                     timeout=30)
            self.open_settings({})
            assert d.execute("return document.documentElement.classList.contains('dark')")
            self.invoke("set_setting", {"key": "theme", "value": "light"})

        def context_length_is_saved():
            self.open_settings({"language": "en"})
            self.choose("contextSize", "8192")
            wait_for(lambda: d.execute(
                "const t = document.querySelector('[role=status]'); return !!t && t.textContent === 'Saved';"),
                "the saved toast", timeout=30)
            assert self.invoke("get_settings")["contextSize"] == "8192"

        def guide_button_shows_the_wizard():
            self.open_settings({"language": "en"})
            self.click("[data-testid=rerun-onboarding]")
            wait_for(lambda: not self.exists("[data-testid=nav-settings]"), "the first-run wizard", timeout=30)
            d.screenshot(self.artifacts / "settings-guide.png")
            self.invoke("set_setting", {"key": "onboarded", "value": "true"})

        def privacy_section_follows_the_build():
            outcome, value = self.js(invoke_js("'get_privacy_status'"))
            if outcome == "rejected" and MISSING_PRIVACY in str(value):
                self.skipped.append("privacy: backup, deletion and restore")
                self.open_settings({"language": "en"})
                assert not self.exists("[data-testid=privacy-section]")
                return
            assert outcome == "resolved", value
            self.open_settings({"language": "en"})
            wait_for(lambda: self.exists("[data-testid=privacy-section]"), "the privacy section", timeout=30)

        ar = json.loads((REPO / "ui/src/i18n/ar.json").read_text())["settings"]
        backup = self.tmp / "backups" / "sorvi-backup.sbak"
        password = "  كلمة سر طويلة"

        def button(text):
            return f"//button[normalize-space()='{text}']"

        def toast(text):
            wait_for(lambda: d.execute(
                "return [...document.querySelectorAll('[role=status]')].some(t => t.textContent === arguments[0])",
                text), f"the toast {text}", timeout=60)

        def rows():
            return d.execute("return document.querySelectorAll('[data-testid=conversation-row]').length")

        def type_into(css, text):
            d.s("POST", f"/element/{self.element(css)}/value", {"text": text})

        def answer_dialog(path):
            self.answers.write_text(json.dumps(str(path)) + "\n")

        def privacy_available():
            if "privacy: backup, deletion and restore" in self.skipped:
                raise AssertionError("skipped: " + MISSING_PRIVACY)

        def backup_through_the_save_dialog():
            privacy_available()
            for _ in range(2):
                self.invoke("create_conversation", {})
            backup.parent.mkdir(exist_ok=True)
            self.open_settings({"language": "ar"})
            wait_for(lambda: rows() == 2, "two conversations", timeout=30)
            type_into("[data-testid=backup-password]", password)
            answer_dialog(backup)
            self.click(button(ar["backupCreate"]), "xpath")
            toast(ar["backupCreated"])
            assert backup.is_file() and backup.stat().st_size > 0
            prefix = ar["backupLast"].split("{{")[0]
            wait_for(lambda: d.execute("return document.querySelector('[data-testid=privacy-last-backup]').textContent")
                     .startswith(prefix), "the last-backup line", timeout=30)
            d.screenshot(self.artifacts / "settings-backup.png")

        def deletion_empties_the_sidebar():
            privacy_available()
            type_into("[data-testid=delete-confirm]", ar["deleteWord"])
            self.click(button(ar["deleteAll"]), "xpath")
            toast(ar["deleteDone"])
            assert rows() == 0, rows()

        def restore_brings_the_conversations_back():
            privacy_available()
            type_into("[data-testid=backup-password]", password)
            self.click("[data-testid=restore-confirm]")
            answer_dialog(backup)
            self.click(button(ar["restorePick"]), "xpath")
            toast(ar["restoreDone"])
            wait_for(lambda: rows() == 2, "the restored conversations", timeout=30)
            assert d.execute("return document.querySelectorAll('[data-testid=conversation-row][aria-current]').length") == 0
            d.screenshot(self.artifacts / "settings-restored.png")

        for name, fn in [
            ("the view in Arabic and English", both_languages),
            ("the language select flips the direction at once", language_select_flips_direction),
            ("the dark theme marks the page, also after a reload", dark_theme_survives_a_reload),
            ("a context length is saved and read back", context_length_is_saved),
            ("the guide button shows the first-run wizard", guide_button_shows_the_wizard),
            ("the privacy section is shown only with the privacy commands", privacy_section_follows_the_build),
            ("a backup through the save dialog shows its toast and the last-backup line",
             backup_through_the_save_dialog),
            ("deleting with the Arabic word empties the sidebar at once", deletion_empties_the_sidebar),
            ("restoring the backup brings the conversations back, none open", restore_brings_the_conversations_back),
        ]:
            self.check(name, fn)


class UpdateHost:
    """Serves a release folder on 127.0.0.1. The archive's second half waits
    until `release` is set (or 30 s), so the page's progress can be seen."""

    def __init__(self, root):
        self.requests = []
        self.release = threading.Event()
        host = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the http.server naming
                host.requests.append(self.path)
                path = root / self.path.lstrip("/")
                if ".." in self.path or not path.is_file():
                    self.send_error(404)
                    return
                data = path.read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if not self.path.endswith(".tar.gz"):
                    self.wfile.write(data)
                    return
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                host.release.wait(30)
                self.wfile.write(data[len(data) // 2:])

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def make_release(build, secret, out, version, url_base=""):
    subprocess.run(["bash", str(REPO / "scripts/make-release.sh"), str(build), str(secret), str(out), version]
                   + ([url_base] if url_base else []), check=True, stdout=subprocess.DEVNULL)
    return out / f"rizuzavov-{version}-linux-x86_64.tar.gz"


class UpdateHarness(ChatPage, Harness):
    """The program run from a release folder, updated from a loopback host."""

    def __init__(self, build, artifacts):
        super().__init__(build / "rizuzavov", artifacts)
        self.build = build
        self.host = None

    def start(self):
        keys = self.tmp / "keys"
        keys.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "k.pub"), "-s", str(keys / "k.sec")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        installed = make_release(self.build, keys / "k.sec", self.tmp / "out-0.1.1", "0.1.1")
        self.apps = self.tmp / "apps"
        with tarfile.open(installed) as archive:
            archive.extractall(self.apps)
        (self.apps / "rizuzavov-0.1.1-linux-x86_64").rename(self.apps / "rizuzavov")
        self.release_dir = self.apps / "rizuzavov"
        self.binary = str(self.release_dir / "rizuzavov")

        served = self.tmp / "served"
        self.host = UpdateHost(served)
        make_release(self.build, keys / "k.sec", served, "0.1.2", self.host.url)
        manifest = json.loads((served / "latest.json").read_text())
        manifest["notes"] = NOTES
        (served / "updates").mkdir()
        (served / "updates/latest.json").write_text(json.dumps(manifest))
        self.extra_env = {
            "RZ_UPDATER_ENDPOINTS": f"{self.host.url}/updates/latest.json",
            "RZ_UPDATER_PUBKEY": base64.b64encode((keys / "k.pub").read_bytes()).decode(),
        }
        super().start()

    def shutdown(self):
        if self.host is not None:
            self.host.close()
        super().shutdown()

    def add_pdf(self, name, text):
        """Adds a one-page PDF to a new conversation; the document as the
        command answers it."""
        pdf = self.tmp / name
        subprocess.run([str(self.build / "make-test-pdf"), str(pdf), text], check=True)
        conversation = self.invoke("create_conversation")["id"]
        outcome, docs = self.js(
            "const onEvent = new window.__RIZUZ__.Channel(() => {});"
            "return await window.__RIZUZ__.invoke('add_documents', "
            "{paths: [arguments[0]], assistantId: null, conversationId: arguments[1], onEvent});",
            str(pdf), conversation)
        assert outcome == "resolved", docs
        assert len(docs) == 1, docs
        return docs[0]

    def pdf_becomes_ready(self, name):
        assert (self.release_dir / "rizuzavov-pdf-text").is_file(), sorted(self.release_dir.iterdir())
        doc = self.add_pdf(name, "لا يوجد الاسم في السلام، والسعر ١٢٣ ريال")
        assert doc["status"] == "ready" and doc["error"] is None, doc

    def run(self):
        d = self.driver
        log = self.data / "logs" / "sorvi.log"
        self.invoke("set_setting", {"key": "onboarded", "value": "true"})
        self.invoke("set_setting", {"key": "language", "value": "en"})
        d.s("POST", "/refresh", {})

        def pdf_ready_from_the_release_folder():
            wait_for(lambda: d.execute("return !!window.__RIZUZ__"), "the bridge", timeout=30)
            self.pdf_becomes_ready("before-update.pdf")

        def banner_offers_the_update():
            wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=nav-settings]')"), "the frame",
                     timeout=30)
            wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=update-banner] button')"),
                     "the update banner", timeout=60)
            text = d.execute("return document.querySelector('[data-testid=update-banner]').textContent")
            assert "Version 0.1.2 is available." in text, text
            assert NOTES in text, text
            time.sleep(0.5)  # for the screenshot only: let the window paint
            d.screenshot(self.artifacts / "update-banner.png")

        def install_shows_progress_and_restarts_from_the_release_folder():
            opened = log.read_text().count("window opened")
            self.click("[data-testid=update-banner] button")
            wait_for(lambda: d.execute(
                "const b = document.querySelector('[data-testid=update-banner]');"
                "return !!b && b.textContent.includes('Downloading the update') && "
                "!!b.querySelector('[role=progressbar]') && "
                "Number(b.querySelector('[role=progressbar]').getAttribute('aria-valuenow')) > 0"),
                "the download's progress", timeout=30)
            time.sleep(0.5)  # for the screenshot only
            d.screenshot(self.artifacts / "update-progress.png")
            self.host.release.set()
            wait_for(lambda: log.read_text().count("window opened") == opened + 1, "the restarted window",
                     timeout=60)
            wait_for(self.app_pids, "the new process", timeout=30)
            for pid in self.app_pids():
                assert Path(f"/proc/{pid}/exe").resolve() == self.release_dir / "rizuzavov"
            assert (self.release_dir / "RELEASE").read_text().strip() == "0.1.2"
            assert sorted(p.name for p in self.apps.iterdir()) == ["rizuzavov"], list(self.apps.iterdir())
            left = sorted(p.name for p in (self.data / "caches").iterdir() if p.name != "webview")
            assert left == [], left
            assert "update 0.1.2 installed" in log.read_text()

        def updated_helper_reads_a_pdf():
            # The restarted program is no longer under the driver's session:
            # the helper the update brought is run as the program runs it.
            pdf = self.tmp / "after-update.pdf"
            subprocess.run([str(self.build / "make-test-pdf"), str(pdf), "السلام عليكم"], check=True)
            out = subprocess.run([str(self.release_dir / "rizuzavov-pdf-text"), str(pdf)], capture_output=True,
                                 check=True, timeout=60).stdout
            assert out.startswith(b"P") and "السلام عليكم".encode() in out and out.endswith(b"D" + bytes(8)), out

        self.check("a PDF added from the unpacked release folder becomes ready", pdf_ready_from_the_release_folder)
        self.check("the banner offers the signed 0.1.2 with its notes", banner_offers_the_update)
        self.check("the install shows progress and the program returns as 0.1.2",
                   install_shows_progress_and_restarts_from_the_release_folder)
        self.check("the updated folder's PDF text helper reads a PDF", updated_helper_reads_a_pdf)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--artifacts", default="build/e2e-artifacts/settings")
    parser.add_argument("--only-update", action="store_true", help="run the self-update part alone")
    args = parser.parse_args()
    Path(args.artifacts).mkdir(parents=True, exist_ok=True)
    code = 0
    if not args.only_update:
        harness = SettingsHarness(args.binary, args.artifacts)
        code = run_harness(harness, args.artifacts)
        if harness.skipped:
            print(f"e2e: {len(harness.skipped)} skipped ({MISSING_PRIVACY})")
    build = Path(args.binary).resolve().parent
    if shutil.which("minisign") is None or not (build / "llama/llama-server").is_file():
        print("e2e: the self-update needs minisign and the engine beside the build (scripts/build-engine.sh)")
        return 1
    return run_harness(UpdateHarness(build, args.artifacts), args.artifacts) or code


if __name__ == "__main__":
    sys.exit(main())
