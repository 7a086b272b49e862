#!/usr/bin/env python3
"""End-to-end test of the settings view: the real program in a window under
Xvfb, driven by WebKitWebDriver, in a fresh test profile.

    e2e/settings_e2e.py <path to rizuzavov> [--artifacts DIR]

The view is shown in Arabic and in English (screenshots in the artefact
directory); the language select flips the page's direction at once; the dark
theme marks <html> and survives a reload; a context length is saved and read
back; the guide button shows the first-run wizard; in the privacy section a
backup is written through the (scripted) save dialog, everything is deleted
after typing the Arabic delete word, and the backup is restored through the
(scripted) open dialog. The privacy checks are reported as skipped while the
program has no `get_privacy_status` command.
Prints "e2e: N passed, M failed".
"""
import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_e2e import ChatPage, Harness, invoke_js, run_harness, wait_for  # noqa: E402

MISSING_PRIVACY = "Command get_privacy_status not found"


class SettingsHarness(ChatPage, Harness):
    def __init__(self, binary, artifacts):
        super().__init__(binary, artifacts)
        self.skipped = []
        self.privacy_missing = False

    def exists(self, selector):
        return self.driver.execute("return !!document.querySelector(arguments[0])", selector)

    def open_settings(self, settings):
        for key, value in settings.items():
            self.invoke("set_setting", {"key": key, "value": value})
        self.driver.s("POST", "/refresh", {})
        wait_for(lambda: self.exists("[data-testid=nav-settings]"), "the frame", timeout=30)
        self.click("[data-testid=nav-settings]")
        wait_for(lambda: self.exists("[data-testid=setting-language]"), "the settings view", timeout=30)

    def type_into(self, selector, text):
        self.driver.execute(
            "const f = document.querySelector(arguments[0]);"
            "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
            "set.call(f, ''); f.dispatchEvent(new Event('input', {bubbles: true})); return null;", selector)
        self.driver.s("POST", f"/element/{self.element(selector)}/value", {"text": text})

    def answer_dialogs(self, *answers):
        self.answers.write_text("".join(json.dumps(a) + "\n" for a in answers))

    def wait_for_toast(self, text):
        wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('[role=status]')].some(t => t.textContent === arguments[0]);",
            text), f"the toast {text!r}", timeout=60)

    def sidebar_lists(self, titles):
        wait_for(lambda: self.driver.execute(
            "const n = document.querySelector('aside nav');"
            "return !!n && arguments[0].every(t => n.textContent.includes(t))"
            " && (arguments[0].length > 0 || !n.querySelector('li'));", titles),
            f"the sidebar listing {titles}", timeout=30)

    def titles(self):
        return sorted(c["title"] for c in self.invoke("list_conversations"))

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
            wait_for(lambda: d.execute("return document.documentElement.dir") == "rtl", "rtl", timeout=10)
            self.choose("language", "en")
            wait_for(lambda: d.execute("return document.documentElement.dir") == "ltr", "ltr", timeout=10)

        def dark_theme_survives_a_reload():
            self.open_settings({"language": "en", "theme": "light"})
            self.choose("theme", "dark")
            wait_for(lambda: d.execute("return document.documentElement.classList.contains('dark')"), "dark",
                     timeout=10)
            self.open_settings({})
            assert d.execute("return document.documentElement.classList.contains('dark')")
            self.invoke("set_setting", {"key": "theme", "value": "light"})

        def context_length_is_saved():
            self.open_settings({"language": "en"})
            self.choose("contextSize", "8192")
            wait_for(lambda: d.execute(
                "const t = document.querySelector('[role=status]'); return !!t && t.textContent === 'Saved';"),
                "the saved toast", timeout=10)
            assert self.invoke("get_settings")["contextSize"] == "8192"

        def guide_button_shows_the_wizard():
            self.open_settings({"language": "en"})
            self.click("[data-testid=rerun-onboarding]")
            wait_for(lambda: not self.exists("[data-testid=nav-settings]"), "the first-run wizard", timeout=10)
            d.screenshot(self.artifacts / "settings-guide.png")
            self.invoke("set_setting", {"key": "onboarded", "value": "true"})

        def privacy_section_follows_the_build():
            outcome, value = self.js(invoke_js("'get_privacy_status'"))
            if outcome == "rejected" and MISSING_PRIVACY in str(value):
                self.privacy_missing = True
                self.open_settings({"language": "en"})
                assert not self.exists("[data-testid=privacy-section]")
                return
            assert outcome == "resolved", value
            self.open_settings({"language": "en"})
            wait_for(lambda: self.exists("[data-testid=privacy-section]"), "the privacy section", timeout=10)

        def backup_delete_and_restore_in_arabic():
            if self.privacy_missing:
                self.skipped.append("privacy: backup, deletion and restore")
                return
            for title in ("محادثة أولى", "second chat"):
                created = self.invoke("create_conversation")
                self.invoke("rename_conversation", {"id": created["id"], "title": title})
            kept = self.titles()
            backup = self.tmp / "out" / "sorvi-backup.sbak"
            self.open_settings({"language": "ar"})
            assert d.execute("return document.documentElement.dir") == "rtl"
            self.sidebar_lists(kept)

            self.type_into("[data-testid=backup-password]", "كلمة مرور طويلة")
            self.answer_dialogs(str(backup))
            self.click("[data-testid=backup-create]")
            self.wait_for_toast("أُنشئت النسخة الاحتياطية.")
            assert backup.is_file() and backup.stat().st_mode & 0o777 == 0o600
            assert self.invoke("get_privacy_status")["lastBackupAt"] is not None
            d.screenshot(self.artifacts / "privacy-backup.png")

            # The English word does nothing in Arabic; the Arabic one deletes.
            self.type_into("[data-testid=delete-confirm]", "DELETE")
            self.click("[data-testid=delete-all]")
            self.wait_for_toast("لم يُحذف شيء.")
            assert self.titles() == kept
            self.type_into("[data-testid=delete-confirm]", "حذف")
            self.click("[data-testid=delete-all]")
            self.wait_for_toast("أُزيلت المحادثات والنسخ المستوردة من هذا الملف.")
            assert self.titles() == []
            self.sidebar_lists([])

            self.type_into("[data-testid=backup-password]", "كلمة مرور طويلة")
            self.click("[data-testid=restore-confirm]")
            self.answer_dialogs(str(backup))
            self.click("[data-testid=restore-pick]")
            self.wait_for_toast("اكتملت الاستعادة. بقيت النسخة السابقة بجانبها.")
            assert self.titles() == kept
            self.sidebar_lists(kept)
            d.screenshot(self.artifacts / "privacy-restored.png")

        for name, fn in [
            ("the view in Arabic and English", both_languages),
            ("the language select flips the direction at once", language_select_flips_direction),
            ("the dark theme marks the page, also after a reload", dark_theme_survives_a_reload),
            ("a context length is saved and read back", context_length_is_saved),
            ("the guide button shows the first-run wizard", guide_button_shows_the_wizard),
            ("the privacy section is shown only with the privacy commands", privacy_section_follows_the_build),
            ("privacy: backup, deletion with the Arabic word, restore", backup_delete_and_restore_in_arabic),
        ]:
            self.check(name, fn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--artifacts", default="build/e2e-artifacts/settings")
    args = parser.parse_args()
    Path(args.artifacts).mkdir(parents=True, exist_ok=True)
    harness = SettingsHarness(args.binary, args.artifacts)
    code = run_harness(harness, args.artifacts)
    if harness.skipped:
        print(f"e2e: {len(harness.skipped)} skipped ({MISSING_PRIVACY})")
    return code


if __name__ == "__main__":
    sys.exit(main())
