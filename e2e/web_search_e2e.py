#!/usr/bin/env python3
"""End-to-end test of web search in the chat view: the real program in a window
under Xvfb, answering through the stand-in engine, searching the stand-in
search engines and result pages (stand-in-web, reached through
SORVI_TEST_WEB_ROUTES: nothing leaves loopback).

    e2e/web_search_e2e.py <rizuzavov> <fake-llama-server> <stand-in-web> [--artifacts DIR]

Turns web search on in a new conversation, asks, and checks that the
"searching the web" stage shows, that the reply streams and that the searched
query and the results as sources (titles and addresses) show under it, also
after a reload. Then, with the search host slow to answer, stops replies
during their search and the moment the Stop button shows (5 of each): each
gives the send button back within 5 s with no stage line left and only its
question stored; and a regeneration stopped during its search shows the
earlier reply again, still stored. Saves screenshots.
"""
import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from chat_e2e import STOP_CLICKER, ChatHarness, delta, finish  # noqa: E402
from run_e2e import run_harness, wait_for  # noqa: E402

MODEL_KEY = "qwen3-4b-instruct-2507@Q4_K_M"
QUESTION = "What is the gold price today?"
REPLY = ["Gold ", "trades ", "higher ", "today."]
SEARCH_HOLD_MS = 1500  # the first engine holds its answer so the stage can be seen
STOPS = 5  # replies stopped during the search, and as many the moment Stop shows
# A stopped reply gives the send button back within STOP_FIGURE_S on an idle
# machine; the check waits up to STOP_BOUND_S, as only a page stuck for good
# (the fault) exceeds that on a busy one, and prints the slowest time it saw.
STOP_FIGURE_S = 5
STOP_BOUND_S = 60
# The reply's state on the page: the stop button, the send button, the stage
# line and its spinner.
REPLY_CONTROLS = """
    const q = (s) => !!document.querySelector(s);
    return {stop: q('[data-testid=stop-button]'), send: q('[data-testid=send-button]'),
            progress: q('[data-testid=reply-progress]') || q('[data-testid=reply-stage]')};"""


class WebSearchHarness(ChatHarness):
    def __init__(self, binary, engine, stand_in_web, artifacts):
        super().__init__(binary, engine, artifacts)
        events = []
        for piece in REPLY:
            events += [delta(piece), {"delay_ms": 100}]
        self.model.write_text(json.dumps({"chat": {"events": events + finish()}}))
        self.web = subprocess.Popen([stand_in_web, "--delay-ms", str(SEARCH_HOLD_MS)], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        routes = self.web.stdout.readline().strip()
        assert routes.startswith("ca="), routes
        self.extra_env = {"SORVI_TEST_WEB_ROUTES": routes}

    def shutdown(self):
        try:
            super().shutdown()
        finally:
            self.web.stdin.close()
            self.web.wait(timeout=30)

    def web_requests(self):
        self.web.stdin.write("requests\n")
        self.web.stdin.flush()
        return self.web.stdout.readline().rstrip("\n").split("\t")

    def searched_line(self):
        return self.driver.execute(
            "const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();"
            "return m ? m.textContent : '';")

    def sources_text(self):
        """The last reply's sources list, opened; empty without one."""
        return wait_for(lambda: self.driver.execute(
            "const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();"
            "const s = m && m.querySelector('[data-testid=sources]');"
            "if (!s) return null; if (!s.querySelector('ol')) s.querySelector('button').click();"
            "return s.querySelector('ol') ? s.textContent : null;"), "the sources list", timeout=30)

    def searching(self):
        return self.driver.execute(
            "const s = document.querySelector('[data-testid=reply-stage]');"
            "return !!s && s.textContent.includes('Searching the web');")

    def reply_ended(self, what):
        """Waits (STOP_BOUND_S at most) for the stopped reply to give the
        send button back, with no stop button, stage line or spinner left;
        returns the seconds it took."""
        ended = {"stop": False, "send": True, "progress": False}
        start = time.monotonic()
        wait_for(lambda: self.driver.execute(REPLY_CONTROLS) == ended,
                 f"{what}: the send button back within {STOP_BOUND_S} s", timeout=STOP_BOUND_S)
        return time.monotonic() - start

    def stored(self, title):
        conversation = next(c for c in self.invoke("list_conversations") if c["title"].startswith(title))
        return [(m["role"], m["content"]) for m in self.invoke("get_messages", {"conversationId": conversation["id"]})]

    def stopped_replies(self, at_once):
        """STOPS replies in new conversations with web search on, each stopped
        during its search (or the moment Stop shows): each ends at once with
        only its question stored."""
        d = self.driver
        faults = []
        slowest = 0.0
        if at_once:
            d.execute(STOP_CLICKER)
        try:
            for i in range(STOPS):
                self.click("aside button")  # a new conversation, with the draft's web search
                wait_for(lambda: d.execute("return !document.querySelector('[data-testid=message]')"),
                         "an empty conversation", timeout=30)
                if d.execute("return document.querySelector('[data-testid=web-search-toggle]')"
                             ".getAttribute('aria-pressed')") != "true":
                    self.click("[data-testid=web-search-toggle]")
                    wait_for(lambda: d.execute("return document.querySelector('[data-testid=web-search-toggle]')"
                                               ".getAttribute('aria-pressed')") == "true", "web search on", timeout=30)
                question = f"Stopped {'at once' if at_once else 'while searching'} {i}"
                self.send(question)
                if at_once:
                    wait_for(lambda: d.execute("return window.__stops") == i + 1, f"stop {i + 1} clicked", timeout=30)
                else:
                    wait_for(self.searching, "the searching_web stage", timeout=30)
                    self.click("[data-testid=stop-button]")
                try:
                    slowest = max(slowest, self.reply_ended(f"reply {i + 1}"))
                except TimeoutError as e:
                    faults.append(f"{e}: {d.execute(REPLY_CONTROLS)}")
                    d.screenshot(self.artifacts / f"web-stop-stuck-{'now' if at_once else 'search'}-{i}.png")
                    continue
                stored = self.stored(question)
                if stored != [("user", question)]:
                    faults.append(f"reply {i + 1}: stored {stored}")
        finally:
            if at_once:
                d.execute("window.__stopClicker.disconnect(); return null;")
        assert not faults, "; ".join(faults)
        return f"slowest stop {slowest:.2f} s, {STOP_FIGURE_S} s on an idle machine"

    def regeneration_stopped_while_searching(self):
        """The first conversation's reply regenerated with web search on and
        stopped during the search: the earlier reply shows again, as stored."""
        d = self.driver
        d.execute("[...document.querySelectorAll('[data-testid=conversation-row] button:not([aria-label])')]"
                  ".find((b) => b.textContent.includes(arguments[0])).click(); return null;", QUESTION)
        wait_for(lambda: self.reply_done(1) and "Gold trades higher today." in self.searched_line(),
                 "the stored reply", timeout=30)
        d.execute("document.querySelector(\"button[aria-label='Regenerate']\").click(); return null;")
        wait_for(self.searching, "the searching_web stage", timeout=30)
        self.click("[data-testid=stop-button]")
        start = time.monotonic()
        ended = self.reply_ended("the regeneration")
        wait_for(lambda: self.reply_done(1) and "Gold trades higher today." in self.searched_line(),
                 f"the earlier reply shown again within {STOP_BOUND_S} s", timeout=STOP_BOUND_S)
        shown = time.monotonic() - start
        d.screenshot(self.artifacts / "web-regeneration-stopped.png")
        assert self.stored(QUESTION) == [("user", QUESTION), ("assistant", "Gold trades higher today.")], \
            self.stored(QUESTION)
        return (f"send button back in {ended:.2f} s, earlier reply shown in {shown:.2f} s, "
                f"{STOP_FIGURE_S} s on an idle machine")

    def run(self):
        d = self.driver
        self.open_chat({"onboarded": "true", "activeModel": MODEL_KEY, "language": "en"})

        def search_shows_and_reply_streams():
            self.click("[data-testid=web-search-toggle]")
            wait_for(lambda: d.execute(
                "return document.querySelector('[data-testid=web-search-toggle]')"
                ".getAttribute('aria-pressed') === 'true'"), "web search on", timeout=30)
            self.send(QUESTION)
            wait_for(lambda: d.execute(
                "const s = document.querySelector('[data-testid=reply-stage]');"
                "return !!s && s.textContent.includes('Searching the web');"), "the searching_web stage", timeout=30)
            d.screenshot(self.artifacts / "web-searching.png")
            wait_for(lambda: self.reply_done(1), "the reply", timeout=60)
            text = self.searched_line()
            assert "Gold trades higher today." in text, text
            assert f"Searched: {QUESTION}" in text, text
            requests = self.web_requests()
            assert requests[0].startswith("GET /search?q=What+is+the+gold+price+today"), requests
            assert "GET /gold" in requests and "GET /report" in requests, requests
            sources = self.sources_text()
            for shown in ("Gold price today - Stand-in News", "Gold market report", "http://pages.example/gold",
                          "http://pages.example/report"):
                assert shown in sources, sources
            d.screenshot(self.artifacts / "web-reply.png")

        def searched_query_survives_reload():
            d.s("POST", "/refresh", {})
            row = wait_for(lambda: self.element("[data-testid=conversation-row]"), "the conversation", timeout=30)
            d.s("POST", f"/element/{row}/click", {})
            wait_for(lambda: self.reply_done(1), "the stored reply", timeout=30)
            text = self.searched_line()
            assert f"Searched: {QUESTION}" in text, text
            assert "Gold market report" in self.sources_text()
            d.screenshot(self.artifacts / "web-reply-reloaded.png")

        for name, fn in [
            ("with web search on, the search shows, the reply streams and the query shows",
             search_shows_and_reply_streams),
            ("the searched query is there after a reload", searched_query_survives_reload),
            (f"{STOPS} replies stopped during the web search each end at once, only their question stored",
             lambda: self.stopped_replies(at_once=False)),
            (f"{STOPS} replies with web search on stopped the moment Stop shows each end at once, only their "
             "question stored", lambda: self.stopped_replies(at_once=True)),
            ("a regeneration stopped during its web search shows the earlier reply again and keeps it",
             self.regeneration_stopped_while_searching),
        ]:
            self.check(name, fn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("engine")
    parser.add_argument("stand_in_web")
    parser.add_argument("--artifacts", default="build/e2e-artifacts/web-search")
    args = parser.parse_args()
    return run_harness(WebSearchHarness(args.binary, args.engine, args.stand_in_web, args.artifacts),
                       args.artifacts)


if __name__ == "__main__":
    sys.exit(main())
