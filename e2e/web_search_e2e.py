#!/usr/bin/env python3
"""End-to-end test of web search in the chat view: the real program in a window
under Xvfb, answering through the stand-in engine, searching the stand-in
search engines and result pages (stand-in-web, reached through
SORVI_TEST_WEB_ROUTES: nothing leaves loopback).

    e2e/web_search_e2e.py <rizuzavov> <fake-llama-server> <stand-in-web> [--artifacts DIR]

Turns web search on in a new conversation, asks, and checks that the
"searching the web" stage shows, that the reply streams and that the searched
query and the results as sources (titles and addresses) show under it, also
after a reload. Saves screenshots.
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from chat_e2e import ChatHarness, delta, finish  # noqa: E402
from run_e2e import run_harness, wait_for  # noqa: E402

MODEL_KEY = "qwen3-4b-instruct-2507@Q4_K_M"
QUESTION = "What is the gold price today?"
REPLY = ["Gold ", "trades ", "higher ", "today."]
SEARCH_HOLD_MS = 1500  # the first engine holds its answer so the stage can be seen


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
