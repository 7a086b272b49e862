#!/usr/bin/env python3
"""The window after long use, beside the same window with little history.

    bench/window_history_bench.py <path to rizuzavov> <path to fake-llama-server> [--artifacts DIR] [--runs N]

Drives the real window under Xvfb with WebKitWebDriver, as the end-to-end
suites do, in a temporary test profile answered by the stand-in engine. The
profile is made through the page's bridge (the commands the page itself
calls): first a small one, 2 conversations (one of 20 messages) and 10
documents, measured; then it grows to 2,000 more conversations, one of 800
messages (400 questions and replies of about 80 words) and 1,000 documents,
and is measured again. Side by side it prints:
  - the sidebar drawn: from the page's load to its first conversation row on
    screen, after a reload (median of the runs; the page loads the rest of
    a long list after that, and each run waits for it before the next);
  - a conversation opened from the sidebar until its last message shows: the
    800-message one beside the 20-message one (also the 20-message one among
    2,000, found by the sidebar's search);
  - the web content process's memory (VmRSS of WebKitWebProcess) in a new
    window with the long conversation open, beside a new window with the
    20-message one open in the small profile;
  - a reply of 2,000 deltas, one every 5 ms, streamed at the end of the long
    conversation beside the same reply in a new conversation (median lag from
    a delta leaving the engine to its text on the page);
  - the knowledge view with 1,000 documents beside 10: from the navigation
    click to its document list on screen, and split into the stages the
    page marks on its timeline (the view rendered, the documents listed by
    the native side, the list rendered, then laid out and painted).
Each line gives the ratio and the goal. Prints only; no figure is checked.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from chat_e2e import ChatHarness, FAST_LAG_OBSERVER, MODEL_KEY, delta, finish, scenario  # noqa: E402
from run_e2e import descendants, end_processes, run_harness, wait_for  # noqa: E402
from long_lists import (FLING_COVERAGE, PLAIN_LIST, ROWS_TELL_PLACE, SCROLL_STEPS,  # noqa: E402
                        keys_move_the_view, tabbed_rows)

SIDEBAR = "[data-testid=conversation-list]"
MESSAGES = "[data-testid=message-list]"
KNOWLEDGE = "div:has(> [data-testid=knowledge-page])"
# The list element inside a scrolling element: the first one laid out at
# the height of all its rows.
LIST = '[style*="height"]'
SIXTY = "Sixty messages"

STREAM_MARKER = "STREAM2000"
REPLY_WORDS = ("The answer depends on the season and the budget; spring is mild, hotels cost less and the "
               "old town is quiet in the morning, while summer brings heat, crowds and higher prices for "
               "flights and rooms. Book early, keep a day free for the museums, and carry water. ").split()
REPLY = " ".join((REPLY_WORDS * 2)[:80])

# The page's clock when the first element matching the selector is on
# screen (checked once per frame).
DRAWN_AT = """
    const sel = arguments[0];
    await new Promise((resolve) => {
      const look = () => document.querySelector(sel) ? resolve() : requestAnimationFrame(look);
      look();
    });
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now();"""

# True once the sidebar holds the whole list: its rows tell the list's size
# (while only the newest conversations are loaded they tell -1, unknown).
WHOLE_LIST = "return !document.querySelector(arguments[0] + ' [aria-setsize=\"-1\"]');"

# The stages of opening the knowledge view, from the page's timing marks
# ("knowledge:<stage>"): the click on its navigation button, the view's
# first commit ("mounted"), the documents' arrival from the native side
# ("listed"), the list's first commit with them ("drawn"), and the first frame
# after the first entry is on screen ("shown", marked here).
STAGES = (("mounted", "view rendered"), ("listed", "documents listed"), ("drawn", "list rendered"),
          ("shown", "laid out and painted"))
KNOWLEDGE_STAGES = """
    const sel = arguments[0];
    performance.clearMarks();
    performance.clearMeasures();
    performance.mark('knowledge:click');
    document.querySelector('[data-testid=nav-knowledge]').click();
    await new Promise((resolve) => {
      const look = () => document.querySelector(sel) ? resolve() : requestAnimationFrame(look);
      look();
    });
    await new Promise((resolve) => requestAnimationFrame(resolve));
    performance.mark('knowledge:shown');
    const at = Object.fromEntries(performance.getEntriesByType('mark')
      .filter((m) => m.name.startsWith('knowledge:')).map((m) => [m.name.slice(10), m.startTime]));
    const stages = {total: at.shown - at.click};
    let before = 'click';
    for (const stage of ['mounted', 'listed', 'drawn', 'shown']) {
      stages[stage] = at[stage] - at[before];
      before = stage;
    }
    return stages;"""

# Clicks an element and returns the time until the last message of the
# conversation shows: the last message is a reply and the question before it
# has the given text.
OPEN_UNTIL_LAST = """
    const [sel, question] = arguments;
    const list = () => [...document.querySelectorAll('[data-testid=message]')];
    const shown = () => {
      const all = list();
      return all.length >= 2 && all[all.length - 1].dataset.role === 'assistant'
        && all[all.length - 2].textContent.trim() === question;
    };
    const start = performance.now();
    document.querySelector(sel).click();
    await new Promise((resolve) => {
      const look = () => shown() ? resolve() : requestAnimationFrame(look);
      look();
    });
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now() - start;"""

# Calls a command `count` times with the arguments of the template, in whose
# texts "{i}" becomes the call's number; a command with a channel gets one and
# is awaited to its end.
REPEAT = """
    const [cmd, from, count, template] = arguments;
    const bridge = window.__RIZUZ__;
    try {
      for (let i = from; i < from + count; i++) {
        const args = {};
        for (const [key, value] of Object.entries(template)) {
          args[key] = typeof value === 'string' ? value.replaceAll('{i}', String(i)) : value;
        }
        if ('onEvent' in args) args.onEvent = new bridge.Channel(() => {});
        await bridge.invoke(cmd, args);
      }
    } catch (e) {
      return `${cmd}: ${e && (e.message || JSON.stringify(e))}`;
    }
    return null;"""


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class HistoryBench(ChatHarness):
    def __init__(self, binary, engine, artifacts, runs):
        super().__init__(binary, engine, artifacts)
        self.runs = runs
        # The chat "model": a reply of about 80 words, or for the stream
        # marker 2,000 stamped deltas, one every 5 ms.
        stream = []
        for i in range(2000):
            stream += [delta("{now_ms}" + ("\n\n" if i % 40 == 39 else " ")), {"delay_ms": 5}]
        self.model.write_text(json.dumps(scenario([delta(REPLY), *finish()], {STREAM_MARKER: stream + finish()})))
        self.docs = Path(tempfile.mkdtemp(prefix="documents-", dir=self.tmp))
        self.figures = {}

    # ---- making the profile through the bridge

    def repeat(self, cmd, count, template, batch=200, start=0):
        for first in range(start, start + count, batch):
            outcome = self.driver.execute_async(REPEAT, cmd, first, min(batch, start + count - first), template)
            assert outcome == {"ok": None}, (cmd, outcome)

    def conversation(self, title):
        conv = self.invoke("create_conversation", {"assistantId": None})
        self.invoke("rename_conversation", {"id": conv["id"], "title": title})
        return conv["id"]

    def exchanges(self, conv_id, count):
        """`count` questions, each answered by the stand-in engine."""
        self.repeat("send_message", count, {"conversationId": conv_id, "content": "question {i}", "onEvent": None},
                    batch=50)

    def documents(self, start, count):
        paths = []
        for i in range(start, start + count):
            path = self.docs / f"note-{i:04}.txt"
            path.write_text(f"Note {i}: the meeting about the budget moved to Thursday; bring the figures.\n")
            paths.append(str(path))
        outcome = self.driver.execute_async(
            "const bridge = window.__RIZUZ__;"
            "await bridge.invoke('add_documents', {paths: arguments[0], assistantId: 'docs',"
            " conversationId: null, onEvent: new bridge.Channel(() => {})}); return null;", paths)
        assert "ok" in outcome, outcome

    # ---- measuring

    def reload_until_sidebar(self):
        self.driver.s("POST", "/refresh", {})
        drawn = self.driver.execute_async(DRAWN_AT, "[data-testid=conversation-row]")["ok"]
        # The page starts with the newest conversations and loads the rest of
        # a long list once they are drawn; what comes next wants it whole.
        wait_for(lambda: self.driver.execute(WHOLE_LIST, SIDEBAR), "the whole conversation list", timeout=60)
        return drawn

    def sidebar_ms(self):
        return statistics.median(self.reload_until_sidebar() for _ in range(self.runs))

    def open_ms(self, title, question, runs=None):
        """Reload, find the conversation by the sidebar's search, open it."""
        samples = []
        for _ in range(runs or self.runs):
            self.reload_until_sidebar()
            field = self.element("aside input")
            self.driver.s("POST", f"/element/{field}/value", {"text": title})
            wait_for(lambda: self.driver.execute(
                "const rows = document.querySelectorAll('[data-testid=conversation-row]');"
                "return rows.length === 1 && rows[0].textContent.includes(arguments[0]);", title),
                f"the row of {title}", timeout=60)
            samples.append(self.driver.execute_async(
                OPEN_UNTIL_LAST, "[data-testid=conversation-row] button", question)["ok"])
        return statistics.median(samples)

    def fresh_window(self):
        """Ends the program and starts it again on the same profile, so that
        what a phase measures starts from a new web process."""
        app = self.app_pids()
        try:
            self.driver.request("DELETE", f"/session/{self.driver.session}", timeout=10)
        except Exception:  # noqa: BLE001 - the session may end with its window
            pass
        end_processes(app)
        self.driver.start(self.binary)
        self.driver.s("POST", "/url", {"url": "rizuz://localhost/index.html"})
        wait_for(lambda: self.driver.execute("return document.readyState") == "complete", "the page")

    def memory_with(self, title, question):
        """The web process's memory in a new window with the conversation open."""
        self.fresh_window()
        self.open_ms(title, question, runs=1)
        return self.web_rss()

    def web_rss(self):
        time.sleep(1)
        app = self.app_pids()[0]
        return sum(rss_mib(p) for p in descendants(app) if Path(f"/proc/{p}/comm").exists()
                   and Path(f"/proc/{p}/comm").read_text().strip().startswith("WebKitWebProces"))

    def stream_lag(self):
        """The median lag of the 2,000-delta reply in the open conversation."""
        d = self.driver
        d.execute(FAST_LAG_OBSERVER)
        self.send(f"bench {STREAM_MARKER}")
        wait_for(lambda: d.execute("return window.__lags.length > 100"), "the streamed reply", timeout=60)
        wait_for(lambda: not d.execute("return !!document.querySelector('[data-streaming=true]')"),
                 "the reply's end", timeout=180)
        return statistics.median(d.execute("return window.__lags"))

    def knowledge_ms(self):
        """The knowledge view opened from its navigation button until its
        document list is on screen (median of the runs), and the median of
        each stage on the way."""
        samples = []
        for _ in range(self.runs):
            self.reload_until_sidebar()
            samples.append(self.driver.execute_async(KNOWLEDGE_STAGES, "[data-testid=document-entry]")["ok"])
        return {name: statistics.median(s[name] for s in samples) for name in samples[0]}

    def scroll_steps_ms(self, scrollers, steps=40):
        """The median cost of a 120 px step in each scrolling element."""
        costs = self.driver.execute_async(SCROLL_STEPS, scrollers, 120, steps)["ok"]
        return [statistics.median(c[3:]) for c in costs]

    def fling(self, scroller, up=False):
        """The share of frames with rows over at least half of the list's
        visible part while it is scrolled by 600 px every frame."""
        seen = self.driver.execute_async(FLING_COVERAGE, scroller, LIST, 600, up, 400)["ok"]
        return sum(c >= 0.5 for c in seen) / max(len(seen), 1), len(seen)

    def rows_place(self, scroller, total):
        told = self.driver.execute(ROWS_TELL_PLACE, scroller, total)
        return sum(told), len(told)

    def open_found(self, title):
        self.reload_until_sidebar()
        field = self.element("aside input")
        self.driver.s("POST", f"/element/{field}/value", {"text": title})
        wait_for(lambda: self.driver.execute(
            "const rows = document.querySelectorAll('[data-testid=conversation-row]');"
            "return rows.length === 1 && rows[0].textContent.includes(arguments[0]);", title), f"the row of {title}")
        self.click("[data-testid=conversation-row] button")
        wait_for(lambda: self.driver.execute("return document.querySelectorAll('[data-testid=message]').length > 2"),
                 "its messages", timeout=60)
        time.sleep(0.5)

    def by_hand(self, conversations):
        d = self.driver
        # A fling of 140 frames and more can take longer than the driver's
        # usual limit for a script on a loaded machine.
        d.s("POST", "/timeouts", {"script": 600000})
        h = {}
        self.reload_until_sidebar()
        h["sidebar_place"] = self.rows_place(SIDEBAR, conversations)
        h["sidebar_fling"] = self.fling(SIDEBAR)
        d.execute("document.querySelector(arguments[0]).scrollTop = 0; return null;", SIDEBAR)
        time.sleep(0.3)
        d.execute(PLAIN_LIST, conversations)
        time.sleep(0.5)

        h["plain_step"], h["sidebar_step"] = self.scroll_steps_ms(["#plain-list", SIDEBAR], 40 * self.runs)
        d.execute("document.getElementById('plain-list').remove(); return null;")

        long_id = next(c["id"] for c in d.execute_async(
            "return await window.__RIZUZ__.invoke('list_conversations', {});")["ok"] if c["title"] == "A year of questions")
        stored = len(d.execute_async("return await window.__RIZUZ__.invoke('get_messages', {conversationId: arguments[0]});",
                                     long_id)["ok"])
        self.open_found("A year of questions")
        h["messages_place"] = self.rows_place(MESSAGES, stored)
        h["messages_fling"] = self.fling(MESSAGES, up=True)
        d.execute("document.querySelector(arguments[0]).scrollTop = 0; return null;", MESSAGES)
        time.sleep(1)
        text = self.element("[data-testid=message][data-role=assistant] [data-testid=message-content] p")
        h["keys"] = keys_move_the_view(d, MESSAGES, text)
        d.screenshot(self.artifacts / "long-keys.png")

        self.open_found(SIXTY)
        d.execute("document.querySelector(arguments[0]).scrollTop = 0; return null;", MESSAGES)
        time.sleep(0.5)
        replies = list(range(1, 60, 2))
        seen = tabbed_rows(d, "[...document.querySelectorAll('[data-testid=chat-page] select')].pop().focus();"
                           " return null;", len(replies) + 8)
        rows = [p for p in seen if isinstance(p, int)]
        h["tab"] = (sum(1 for a, b in zip(rows, replies) if a == b), len(replies), seen[-1] if seen else None)

        self.reload_until_sidebar()
        self.nav_knowledge()
        h["knowledge_place"] = self.rows_place(KNOWLEDGE, 1000)
        h["knowledge_fling"] = self.fling(KNOWLEDGE)
        return h

    def nav_knowledge(self):
        self.driver.execute("document.querySelector('[data-testid=nav-knowledge]').click(); return null;")
        wait_for(lambda: self.driver.execute("return !!document.querySelector('[data-testid=document-entry]')"),
                 "the document list")
        time.sleep(0.5)

    def run(self):
        d = self.driver
        self.open_chat({"onboarded": "true", "activeModel": MODEL_KEY, "language": "en"})
        t0 = time.monotonic()
        short = self.conversation("Short trip notes")
        self.exchanges(short, 10)
        self.conversation("Another chat")
        self.documents(0, 10)
        print(f"  small profile made in {time.monotonic() - t0:.0f} s")
        small = {"rss": self.memory_with("Short trip notes", "question 9")}
        small.update(sidebar=self.sidebar_ms(), short=self.open_ms("Short trip notes", "question 9"),
                     knowledge=self.knowledge_ms())
        self.reload_until_sidebar()
        self.click("aside button")  # a new conversation
        small["lag"] = self.stream_lag()
        d.screenshot(self.artifacts / "small-stream.png")

        t0 = time.monotonic()
        self.repeat("create_conversation", 2000, {"assistantId": None})
        ids = d.execute_async("return (await window.__RIZUZ__.invoke('list_conversations', {}))"
                              ".filter((c) => !c.title).map((c) => c.id);")["ok"]
        d.execute_async(
            "const bridge = window.__RIZUZ__; const ids = arguments[0];"
            "for (let i = 0; i < ids.length; i++) await bridge.invoke('rename_conversation',"
            " {id: ids[i], title: `Day ${Math.floor(i / 5) + 1}: chat ${i} about plans, recipes and code`});"
            "return null;", ids)
        self.exchanges(self.conversation(SIXTY), 30)
        long = self.conversation("A year of questions")
        self.exchanges(long, 400)
        self.documents(10, 990)
        print(f"  large profile made in {time.monotonic() - t0:.0f} s")
        large = {"rss": self.memory_with("A year of questions", "question 399")}
        d.screenshot(self.artifacts / "long-open.png")
        large.update(sidebar=self.sidebar_ms(), short=self.open_ms("Short trip notes", "question 9"),
                     long=self.open_ms("A year of questions", "question 399"))
        large["lag"] = self.stream_lag()  # the long conversation is open
        d.screenshot(self.artifacts / "long-stream.png")
        large["knowledge"] = self.knowledge_ms()
        d.screenshot(self.artifacts / "knowledge-1000.png")
        conversations = len(d.execute_async("return await window.__RIZUZ__.invoke('list_conversations', {});")["ok"])
        large["hand"] = self.by_hand(conversations)
        self.figures = {"small": small, "large": large}
        self.report()
        self.passed.append("figures")

    def report(self):
        s, g = self.figures["small"], self.figures["large"]
        print(f"bench: the window after long use, median of {self.runs} runs, beside little history")
        rows = [
            ("sidebar drawn after load, 2,000 vs 2 conversations", g["sidebar"], s["sidebar"], "within 1.3x"),
            ("800-message conversation open vs a 20-message one", g["long"], s["short"], "within 2x"),
            ("20-message conversation open among 2,000 vs among 2", g["short"], s["short"], ""),
            ("reply streamed at 5 ms deltas: end of 800 vs new", g["lag"], s["lag"], "within 2x"),
            ("knowledge view shown, 1,000 vs 10 documents", g["knowledge"]["total"], s["knowledge"]["total"],
             "within 2x"),
            *((f"  knowledge view stage: {label}", g["knowledge"][stage], s["knowledge"][stage], "")
              for stage, label in STAGES),
        ]
        for label, value, base, goal in rows:
            print(f"  {label:<54} {value:8.0f} ms vs {base:6.0f} ms  {value / max(base, 1):5.2f}x  {goal}")
        print(f"  {'web process memory, long conversation vs small profile':<54} {g['rss']:8.0f} MiB vs "
              f"{s['rss']:5.0f} MiB  {g['rss'] - s['rss']:+5.0f} MiB  within +150 MiB")
        h = g["hand"]
        print("bench: the long lists by hand and by keyboard")
        print(f"  {'120 px scroll step, sidebar vs plain list of as many rows':<54} {h['sidebar_step']:8.1f} ms vs "
              f"{h['plain_step']:6.1f} ms  {h['sidebar_step'] / max(h['plain_step'], 1):5.2f}x  within 2x")
        for name, key in (("sidebar", "sidebar_fling"), ("800-message conversation", "messages_fling"),
                          ("knowledge list", "knowledge_fling")):
            share, frames = h[key]
            print(f"  {'600 px a frame, rows over half: ' + name:<54} {share * 100:7.0f} % of {frames} frames"
                  "  at least 95 %")
        moved = sum(m for _, m in h["keys"])
        print(f"  {'keys after a click on a message text':<54} {moved} of {len(h['keys'])} move the view "
              f"({', '.join(k + ('' if m else ' (still)') for k, m in h['keys'])})  all 6")
        reached, total, last = h["tab"]
        print(f"  {'Tab every 20 ms, 60 messages: replies reached in order':<54} {reached} of {total}, then {last}"
              "  all")
        for name, key in (("sidebar", "sidebar_place"), ("messages", "messages_place"),
                          ("knowledge", "knowledge_place")):
            told, drawn = h[key]
            print(f"  {'drawn rows telling their place: ' + name:<54} {told} of {drawn}  all")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("engine")
    parser.add_argument("--artifacts", default="build/e2e-artifacts/history-bench")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    return run_harness(HistoryBench(args.binary, args.engine, args.artifacts, args.runs), args.artifacts)


if __name__ == "__main__":
    sys.exit(main())
