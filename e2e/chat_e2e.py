#!/usr/bin/env python3
"""End-to-end test of the chat view: the real program in a window under Xvfb,
driven by WebKitWebDriver, answering through the stand-in engine.

    e2e/chat_e2e.py <path to rizuzavov> <path to fake-llama-server> [--artifacts DIR]

The program is copied into a temporary folder with the stand-in engine beside
it (llama/llama-server), so the reply pipeline starts the stand-in exactly as
it starts the real engine. The "model" file is the stand-in's scenario. Prints
"e2e: N passed, M failed" and, for a reply of 2,000 deltas, the lag from each
delta leaving the engine to its text being on the page (median and worst);
then the same lag for replies that grow one block (code with and without a
language, a 120-item list, a 120-row table with formulas) beside plain prose,
each streamed at one delta every 30 ms, and the 2,000-delta run (one delta
every 5 ms) beside that prose. Timings are printed, never judged.
Files are attached through the composer with the native dialog answered from
the scripted queue.

    e2e/chat_e2e.py <rizuzavov> <fake-llama-server> --late-answers [--pdf-helper PATH]

runs only the late-answer checks, also against the sanitizer build
(build/asan/rizuzavov): a reply whose engine sends nothing for 25 s and an
ingest whose PDF helper (the stand-in fake-pdf-text, by default the one beside
the program) holds its pages for 15 s are both answered while the page calls
nothing, and the window then answers the next call.
"""
import argparse
import json
import shutil
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from long_lists import ROWS_TELL_PLACE, keys_move_the_view, press, settled, tabbed_rows  # noqa: E402
from run_e2e import ChatPage, Harness, invoke_js, run_harness, wait_for  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
MODEL_KEY = "qwen3-4b-instruct-2507@Q4_K_M"
LONG_MODEL_KEY = "gemma-3-4b-it@Q4_K_M"  # a second "model": its scenario streams 2,000 stamped deltas

ARABIC_REPLY = [
    "## جدول المقارنة\n\n",
    "| اللغة | الانتشار |\n",
    "|---|---|\n",
    "| العربية | واسع |\n",
    "| الإنجليزية | واسع جداً |\n\n",
    "المعادلة: $$E = mc^2$$\n\n",
    "```python\ndef greet(name):\n    return f\"Hello, {name}\"  # تحية\n```\n",
]

CUT_MARKER = "CUTCHECK"  # the engine ends mid-reply, as a crash does
CUT_TEXT = "".join(f"part{i} " for i in range(1, 9)).strip()

# The engine writes part of the reply, then its context fills and it refuses
# in the stream.
CONTEXT_MARKER = "CTXFULLCHECK"
CONTEXT_TEXT = "the first words of a long answer"
CONTEXT_REFUSAL = {"data": {"error": {
    "code": 400, "message": "the request exceeds the available context size, try increasing it",
    "type": "exceed_context_size_error", "n_prompt_tokens": 4100, "n_ctx": 4096}}}

SOURCES_MARKER = "SRCCHECK"
LATE_MARKER = "LATECHECK"  # the stand-in sends nothing for this long before the reply's first byte
LATE_REPLY_SECONDS = 25
LATE_INGEST_SECONDS = 15
# A question longer than the model's context: about 58,000 characters on
# 1,000 lines (the native side refuses it before it is stored).
TOO_LONG_TEXT = "\n".join(f"{i:04} " + "the quick brown fox jumps over a lazy dog once again" for i in range(1000))
REFUSALS = 10
FRESH_WINDOW_AT = (0, 5)  # the refusals that come first in a freshly loaded page
REFUSED_TITLE = "Refused draft"  # the conversation of the last fresh page's refusals
# Sends `count` questions, from number `first`, to a conversation; each is
# answered by the stand-in engine.
SEND_QUESTIONS = """
    const [conv, first, count] = arguments;
    const bridge = window.__RIZUZ__;
    for (let i = first; i < first + count; i++) await bridge.invoke('send_message', {conversationId: conv,
      content: `question ${i}`, onEvent: new bridge.Channel(() => {})});
    return null;"""
# Sets the composer's text as typing would (its value through the native
# setter, then an input event); far faster than typing 58,000 characters.
SET_COMPOSER = """
    const box = document.querySelector('[data-testid=composer-input]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, arguments[0]);
    box.dispatchEvent(new Event('input', {bubbles: true}));
    return null;"""
COMPOSER_TEXT = "return document.querySelector('[data-testid=composer-input]').value"
# Where the error banner lies within the visible part of the message list
# (its distance below the top and above the bottom; both are at least 0
# when it is wholly in sight), and the composer's height.
BANNER_PLACE = """
    const list = document.querySelector('[data-testid=message-list]');
    const top = list.getBoundingClientRect().top + list.clientTop;
    const banner = document.querySelector('[data-testid=chat-error]').getBoundingClientRect();
    const box = document.querySelector('[data-testid=composer-input]').getBoundingClientRect();
    return [Math.round(banner.top - top), Math.round(top + list.clientHeight - banner.bottom), Math.round(box.height)];"""
SOURCED_NOTE = "The travel budget for the conference trip is five hundred dinars in total."
SOURCED_REPLY = ("The travel budget for the conference trip is five hundred dinars in total [1]. "
                 "Hotels are cheaper in spring [3] https://made.up/x")


# Clicks Stop in the same turn of the page as the change that shows it,
# counting the clicks in window.__stops; window.__stopClicker.disconnect()
# ends it.
STOP_CLICKER = """
    window.__stops = 0; let shown = false;
    if (window.__stopClicker) window.__stopClicker.disconnect();
    window.__stopClicker = new MutationObserver(() => {
      // The send button may turn into the stop button in place.
      const stop = document.querySelector('[data-testid=stop-button]');
      if (stop && !shown) {
        window.__stops++;
        stop.click();
      }
      shown = !!stop;
    });
    window.__stopClicker.observe(document.body, {subtree: true, childList: true, attributes: true});
    return null;"""


def delta(text):
    return {"data": {"choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}]}}


def finish():
    return [
        {"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                  "timings": {"predicted_per_second": 42.0}}},
        {"data": {"choices": [], "usage": {"completion_tokens": 7, "prompt_tokens": 5, "total_tokens": 12}}},
        {"data": "[DONE]"},
    ]


def scenario(events, variants=None):
    return {"chat": {"events": events, "variants": variants or {}}}


SHAPE_INTERVAL_MS = 30
STAMP = "s{now_ms}s"  # the send time, fenced by letters so that no neighbouring digit joins it


def code_lines(count):
    return [f"row_{i} = measure({STAMP}, 'label {i}')  # step {i}\n" for i in range(count)]


def list_items(count):
    return [piece for i in range(count) for piece in (f"- item {i} alpha {STAMP}", f" beta {STAMP}\n")]


def table_rows(count):
    rows = ["| # | sent | formula | again |\n", "|---|---|---|---|\n"]
    for i in range(count):
        rows += [f"| {i} | {STAMP} ", f"| $x_{{{i}}}^2 + \\frac{{{i}}}{{2}}$ | {STAMP} |\n"]
    return rows


# Prompt markers and the replies the stand-in streams for them: plain prose
# first (the baseline), then one shape each whose last block keeps growing.
LAG_SHAPES = [
    ("shape:prose", "prose", [f"word {STAMP}" + ("\n\n" if i % 40 == 39 else " ") for i in range(160)]),
    ("shape:fenced", "code with a language", ["```python\n"] + code_lines(160) + ["```\n"]),
    ("shape:bare", "code without a language", ["```\n"] + code_lines(160) + ["```\n"]),
    ("shape:list", "120-item list", list_items(120)),
    ("shape:table", "120-row table with formulas", table_rows(120)),
]


# Records in window.__lags the lag of every stamped word of the reply being
# streamed (the last assistant message), from its send time to the page
# update that shows it, and counts the updates in window.__updates.
FAST_LAG_OBSERVER = """
    window.__lags = []; window.__updates = 0; let seen = 0; let streamed = null;
    const list = document.querySelector('[data-testid=message-list]');
    new MutationObserver(() => {
      window.__updates++;
      const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();
      if (!m) return;
      // Only the new reply: a stored message already there is not it.
      if (streamed === null) {
        if (m.getAttribute('data-streaming') !== 'true') return;
        streamed = true;
      }
      // Every delta that reached the screen in this update, each
      // with its own lag (one update may show several).
      const words = (m.textContent || '').trim().split(/\\s+/);
      const now = Date.now();
      for (; seen < words.length; seen++) {
        const sent = Number(words[seen]);
        if (sent > 1e12) window.__lags.push(now - sent);
      }
    }).observe(list, {subtree: true, childList: true, characterData: true});
    return null;"""


def paced(pieces, interval_ms):
    events = []
    for piece in pieces:
        events += [delta(piece), {"delay_ms": interval_ms}]
    return events + finish()


class ChatHarness(ChatPage, Harness):
    def __init__(self, binary, engine, artifacts, pdf_helper=None):
        super().__init__(binary, artifacts)
        self.bin_dir = self.tmp / "bin"
        (self.bin_dir / "llama").mkdir(parents=True)
        shutil.copy2(binary, self.bin_dir / "rizuzavov")
        shutil.copy2(engine, self.bin_dir / "llama" / "llama-server")
        # The PDF text helper lives beside the program.
        shutil.copy2(pdf_helper or Path(binary).parent / "rizuzavov-pdf-text", self.bin_dir / "rizuzavov-pdf-text")
        self.binary = str((self.bin_dir / "rizuzavov").resolve())
        self.model = self.data / "models" / f"{MODEL_KEY}.gguf"
        self.model.parent.mkdir(parents=True, exist_ok=True)
        # For a question carrying the sources marker: one true citation, one
        # that no source backs and an address that no source has.
        sourced = [delta(SOURCED_REPLY), *finish()]
        cut = [delta(f"part{i} ") for i in range(1, 9)] + [{"delay_ms": 300}, {"exit": 1}]
        # A slow first token (a model still loading, a long prompt): not one
        # byte for LATE_REPLY_SECONDS, then a short reply.
        late = [{"delay_ms": LATE_REPLY_SECONDS * 1000}, delta("late but whole"), *finish()]
        context_full = [delta(CONTEXT_TEXT), CONTEXT_REFUSAL]
        self.model.write_text(json.dumps(scenario([delta(t) for t in ARABIC_REPLY] + finish(),
                                                  {SOURCES_MARKER: sourced, CUT_MARKER: cut, LATE_MARKER: late,
                                                   CONTEXT_MARKER: context_full})))
        # 2,000 stamped deltas at 200 per second (faster than a local model
        # writes), with a paragraph break every 40 deltas as replies have.
        long_events = []
        for i in range(2000):
            long_events.append(delta("{now_ms}" + ("\n\n" if i % 40 == 39 else " ")))
            long_events.append({"delay_ms": 5})
        long_events += finish()
        variants = {marker: paced(pieces, SHAPE_INTERVAL_MS) for marker, _, pieces in LAG_SHAPES}
        (self.model.parent / f"{LONG_MODEL_KEY}.gguf").write_text(json.dumps(scenario(long_events, variants)))

    fast_lags = None  # the lags of the 2,000-delta run, once measured

    STOPS = 10  # replies stopped the moment the Stop button shows

    def stop_clicked_as_soon_as_it_shows(self):
        """Two models whose stand-in engine is slow to start, taking turns, and
        a long reply each: the page clicks Stop the moment it appears, in each
        of STOPS new conversations. Every reply ends without a stored answer
        and without an error banner."""
        d = self.driver
        words = []
        for i in range(400):
            words += [delta(f"word{i} "), {"delay_ms": 20}]
        keys = ["stop-a@F32", "stop-b@F32"]
        for key in keys:
            (self.model.parent / f"{key}.gguf").write_text(json.dumps({"load_ms": 300, **scenario(words + finish())}))
        d.execute(STOP_CLICKER)
        lost = []
        try:
            for i in range(self.STOPS):
                self.invoke("set_setting", {"key": "activeModel", "value": keys[i % 2]})
                self.click("aside button")  # a new conversation
                wait_for(lambda: d.execute("return !document.querySelector('[data-testid=message]')"),
                         "an empty conversation", timeout=30)
                self.send(f"Stop this reply {i}")
                wait_for(lambda: d.execute("return window.__stops") == i + 1, f"stop {i + 1} clicked", timeout=30)
                wait_for(lambda: d.execute("return !document.querySelector('[data-testid=stop-button]')"),
                         f"reply {i + 1} ended", timeout=60)
                conversation = self.invoke("list_conversations")[0]
                stored = self.invoke("get_messages", {"conversationId": conversation["id"]})
                replies = [m for m in stored if m["role"] == "assistant"]
                if replies:
                    lost.append(f"reply {i + 1}: {len(replies[0]['content'])} characters stored")
                banner = d.execute("const b = document.querySelector('[data-testid=chat-error]');"
                                   " return b && b.textContent")
                if banner:
                    lost.append(f"reply {i + 1}: the banner {banner!r}")
        finally:
            d.execute("window.__stopClicker.disconnect(); return null;")
            self.invoke("set_setting", {"key": "activeModel", "value": MODEL_KEY})
        d.screenshot(self.artifacts / "chat-stopped-at-once.png")
        assert not lost, "; ".join(lost)

    def stamped_lags(self, marker):
        """Streams the shape's reply into a new conversation; the lag of each stamp seen on the page."""
        d = self.driver
        self.click("aside button")  # the sidebar's first button starts a new conversation
        wait_for(lambda: d.execute("return !document.querySelector('[data-testid=message]')"),
                 "an empty conversation", timeout=30)
        d.execute("""
            window.__lags = []; let newest = 0;
            if (window.__lagObserver) window.__lagObserver.disconnect();
            window.__lagObserver = new MutationObserver(() => {
              const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();
              if (!m) return;
              const now = Date.now();
              for (const hit of (m.textContent || '').matchAll(/s(\\d{13})s/g)) {
                const sent = Number(hit[1]);
                if (sent > newest) { window.__lags.push(now - sent); newest = sent; }
              }
            });
            window.__lagObserver.observe(document.body, {subtree: true, childList: true, characterData: true});
            return null;""")
        self.send(f"bench {marker}")
        wait_for(lambda: self.reply_done(1), f"the {marker} reply", timeout=60)
        lags = d.execute("window.__lagObserver.disconnect(); return window.__lags")
        d.screenshot(self.artifacts / f"lag-{marker.split(':')[1]}.png")
        return lags

    def run(self):
        d = self.driver
        self.open_chat({"onboarded": "true", "activeModel": MODEL_KEY})

        def arabic_reply_with_table_formula_and_code():
            self.send("قارن بين اللغتين")
            wait_for(lambda: self.reply_done(1), "the reply", timeout=60)
            directions = d.execute(
                "const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();"
                "const dir = e => e && getComputedStyle(e).direction;"
                "return {table: dir(m.querySelector('table')), math: dir(m.querySelector('.katex')),"
                " code: dir(m.querySelector('[data-testid=code-block]') || m.querySelector('pre'))};")
            d.screenshot(self.artifacts / "chat-arabic-reply.png")
            assert directions == {"table": "rtl", "math": "ltr", "code": "ltr"}, directions

        def regions_and_navigation_carry_their_names():
            texts = json.loads((ROOT / "ui" / "src" / "i18n" / "ar.json").read_text())
            named = {}
            for selector in ("[data-testid=message-list]", "[data-testid=conversation-list]", "aside > nav:last-child"):
                found = d.s("POST", "/elements", {"using": "css selector", "value": selector})
                el = found and next(iter(found[0].values()))
                named[selector] = el and [d.s("GET", f"/element/{el}/computedrole"),
                                          d.s("GET", f"/element/{el}/computedlabel")]
            assert named == {
                "[data-testid=message-list]": ["region", texts["chat"]["messageList"]],
                "[data-testid=conversation-list]": ["navigation", texts["chat"]["conversations"]],
                "aside > nav:last-child": ["navigation", texts["nav"]["label"]],
            }, named

        def stored_reply_survives_reload():
            d.s("POST", "/refresh", {})
            row = wait_for(lambda: self.element("[data-testid=conversation-row]"), "the conversation", timeout=30)
            d.s("POST", f"/element/{row}/click", {})
            wait_for(lambda: d.execute("return document.querySelectorAll('[data-testid=message]').length >= 2"),
                     "the stored messages", timeout=30)

        def attached_files_show_as_chips():
            text_file, damaged = self.tmp / "ملاحظات.txt", self.tmp / "damaged.pdf"
            text_file.write_text("ملاحظات عن الرحلة.\n\nNotes on the trip.\n")
            damaged.write_bytes(b"%PDF-1.4\nthis is no pdf at all")
            self.attach([text_file, damaged], chips=2)
            chips_js = ("return [...document.querySelectorAll('[data-testid=attachment-chip]')].map(c => ({"
                        "name: c.textContent, title: c.getAttribute('title'),"
                        "danger: c.querySelector('svg').classList.contains('text-danger')}))")
            failed = json.loads((ROOT / "ui" / "src" / "i18n" / "ar.json").read_text())["knowledge"]["failed"]
            toast = failed.replace("{{name}}", damaged.name)
            wait_for(lambda: toast in d.execute(
                "return [...document.querySelectorAll('[role=status]')].map(e => e.textContent)"), "the toast")
            time.sleep(0.5)  # the screenshot lags the page a little
            d.screenshot(self.artifacts / "chat-attachments.png")

            def as_expected():
                chips = {c["name"]: c for c in d.execute(chips_js)}
                pdf, txt = chips.get(damaged.name), chips.get(text_file.name)
                return (pdf and txt and pdf["danger"] and not txt["danger"] and txt["title"] is None
                        and pdf["title"].startswith("parse_failed: PDF error: "))
            assert as_expected(), d.execute(chips_js)
            d.s("POST", "/refresh", {})
            wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=composer-input]')"), "the page")
            row = wait_for(lambda: self.element("[data-testid=conversation-row]"), "the conversation", timeout=30)
            d.s("POST", f"/element/{row}/click", {})
            wait_for(lambda: len(d.execute(chips_js)) == 2 and as_expected(), "both chips after a reload", timeout=30)
            time.sleep(0.5)
            d.screenshot(self.artifacts / "chat-attachments-after-reload.png")

        def cited_reply_keeps_only_its_sources():
            self.click("aside button")  # a new conversation for the note
            note = self.tmp / "budget-note.txt"
            note.write_text(SOURCED_NOTE + "\n")
            self.attach([note], chips=1)
            self.send(f"{SOURCES_MARKER} What is the travel budget for the conference trip?")
            wait_for(lambda: d.execute(
                "const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();"
                "return !!(m && m.getAttribute('data-streaming') !== 'true'"
                " && m.querySelector('[data-testid=sources]'))"), "the reply with its sources", timeout=60)
            bubble = d.execute(
                "const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();"
                "m.querySelector('[data-testid=sources] button').click();"
                "return {text: m.querySelector('[data-testid=message-content]').textContent,"
                " sources: m.querySelector('[data-testid=sources]').textContent};")
            time.sleep(0.5)
            d.screenshot(self.artifacts / "chat-sources.png")
            assert "[1]" in bubble["text"], bubble
            assert "[3]" not in bubble["text"] and "made.up" not in bubble["text"], bubble
            assert note.name in d.execute(
                "const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();"
                "return m.querySelector('[data-testid=sources]').textContent"), bubble

        def shown_banner(screenshot):
            """The page's Arabic texts and the error banner's text, once it has settled (kept as a screenshot)."""
            time.sleep(0.5)
            d.screenshot(self.artifacts / screenshot)
            texts = json.loads((ROOT / "ui" / "src" / "i18n" / "ar.json").read_text())
            return texts, d.execute("return document.querySelector('[data-testid=chat-error]').textContent")

        def reply_cut_by_the_engine_shows_its_text_and_the_banner():
            self.click("aside button")  # a new conversation
            # First a question with web search on: the test profile reaches no
            # search engine, so the search fails and the reply says so.
            toggle_js = ("return document.querySelector('[data-testid=web-search-toggle]')"
                         ".getAttribute('aria-pressed')")
            self.click("[data-testid=web-search-toggle]")
            wait_for(lambda: d.execute(toggle_js) == "true", "web search on", timeout=30)
            searched = "What is the gold price?"
            self.send(searched)
            wait_for(lambda: self.reply_done(1), "the reply after the failed search", timeout=60)
            self.click("[data-testid=web-search-toggle]")
            wait_for(lambda: d.execute(toggle_js) == "false", "web search off", timeout=30)
            self.send(f"{CUT_MARKER} Tell me a long story")
            last_reply = ("const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')]"
                          ".pop(); return m && m.getAttribute('data-streaming') !== 'true'"
                          " ? m.querySelector('[data-testid=message-content]').textContent.trim() : null;")
            wait_for(lambda: d.execute(last_reply) == CUT_TEXT
                     and d.execute("return !!document.querySelector('[data-testid=chat-error]')"),
                     "the partial reply with the error banner", timeout=60)
            # The banner names the engine, not the network, and the reply
            # shows that it was cut.
            texts, banner = shown_banner("chat-cut-reply.png")
            assert texts["errors"]["engine_stopped"] in banner, banner
            cut_mark = d.execute(
                "const m = [...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop();"
                "const c = m && m.querySelector('[data-testid=reply-cut]'); return c && c.textContent")
            assert cut_mark == texts["chat"]["replyCut"], cut_mark
            # The composer is left empty: the question was stored.
            assert d.execute("return document.querySelector('[data-testid=composer-input]').value") == ""
            # The marks are stored with the replies: the lines of the two
            # replies (the searched one first) show again when the
            # conversation is opened anew and after a reload.
            marks_js = ("const t = (m, s) => { const e = m.querySelector(s); return e && e.textContent; };"
                        "return [...document.querySelectorAll('[data-testid=message][data-role=assistant]')]"
                        ".map(m => ({cut: t(m, '[data-testid=reply-cut]'),"
                        " search: t(m, '[data-testid=web-search-line]')}));")
            marked = [{"cut": None, "search": texts["chat"]["searchFailed"].replace("{{query}}", searched)},
                      {"cut": texts["chat"]["replyCut"], "search": None}]
            assert d.execute(marks_js) == marked, d.execute(marks_js)

            def open_row(index):
                rows = d.s("POST", "/elements", {"using": "css selector", "value": "[data-testid=conversation-row]"})
                d.s("POST", f"/element/{next(iter(rows[index].values()))}/click", {})

            open_row(1)  # another conversation, then back to this one
            wait_for(lambda: d.execute(marks_js) != marked, "the other conversation", timeout=30)
            open_row(0)
            wait_for(lambda: d.execute(marks_js) == marked, "both marks after coming back", timeout=30)
            d.s("POST", "/refresh", {})
            wait_for(lambda: self.element("[data-testid=conversation-row]"), "the conversation", timeout=30)
            open_row(0)
            wait_for(lambda: d.execute(marks_js) == marked and d.execute(last_reply) == CUT_TEXT,
                     "both marks and the partial reply after a reload", timeout=30)
            time.sleep(0.5)
            d.screenshot(self.artifacts / "chat-cut-reply-reloaded.png")

        long_title = "A long conversation"
        messages = "[data-testid=message-list]"
        long_conv = []

        def open_titled(title):
            d.execute("[...document.querySelectorAll('[data-testid=conversation-row] button')]"
                      ".find((b) => b.textContent.includes(arguments[0])).click(); return null;", title)

        def reply_cut_when_the_context_fills_is_kept_once():
            self.click("aside button")  # a new conversation
            wait_for(lambda: d.execute("return !document.querySelector('[data-testid=message]')"),
                     "an empty conversation", timeout=30)
            question = f"{CONTEXT_MARKER} Tell me everything about the river"
            self.send(question)
            wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=chat-error]')"
                                       " && !document.querySelector('[data-testid=reply-progress]')"),
                     "the cut reply with the error banner", timeout=60)
            texts, banner = shown_banner("chat-context-full.png")
            assert texts["errors"]["context_full"] in banner, banner
            assert "لم تُرسَل" not in banner and "not sent" not in banner, banner
            # The message was sent: the composer stays empty, and the window
            # shows the question and the cut reply once each, as stored.
            assert d.execute("return document.querySelector('[data-testid=composer-input]').value") == ""
            shown = d.execute("return [...document.querySelectorAll('[data-testid=message]')]"
                              ".map((m) => [m.getAttribute('data-role'), m.textContent.trim()])")
            assert [role for role, _ in shown] == ["user", "assistant"], shown
            assert question in shown[0][1] and CONTEXT_TEXT in shown[1][1], shown
            conversation = [c for c in self.invoke("list_conversations") if c["title"].startswith(CONTEXT_MARKER)]
            assert len(conversation) == 1, conversation
            stored = self.invoke("get_messages", {"conversationId": conversation[0]["id"]})
            assert [(m["role"], m["content"]) for m in stored] == [("user", question), ("assistant", CONTEXT_TEXT)], \
                stored

        def banner_of_a_context_filled_says_what_the_window_keeps():
            """Replies whose context fills after they began, where the window
            keeps no text of theirs: a regeneration that wrote text or only
            reasoning (the earlier reply stays), and a reply that wrote only
            reasoning (no reply). The banner says so and no word of a reply
            cut short; the window shows what is stored."""
            texts = json.loads((ROOT / "ui" / "src" / "i18n" / "ar.json").read_text())
            earlier = "The whole earlier answer."
            thought = {"data": {"choices": [{"index": 0, "delta": {"reasoning_content": "Let me think"},
                                             "finish_reason": None}]}}
            cases = [
                ("regen-text", True, delta(CONTEXT_TEXT), "regenerationCut"),
                ("regen-reasoning", True, thought, "regenerationCut"),
                ("sent-reasoning", False, thought, "contextFullNoReply"),
            ]
            faults = []
            try:
                for name, regenerate, written, key in cases:
                    cut = {"events": [written, CONTEXT_REFUSAL]}
                    script = [{"events": [delta(earlier), *finish()]}, cut] if regenerate else [cut]
                    model = f"ctx-{name}@F32"
                    (self.model.parent / f"{model}.gguf").write_text(json.dumps({"script": script}))
                    self.invoke("set_setting", {"key": "activeModel", "value": model})
                    self.click("aside button")  # a new conversation
                    wait_for(lambda: d.execute("return !document.querySelector('[data-testid=message]')"),
                             "an empty conversation", timeout=30)
                    question = f"Context case {name}"
                    self.send(question)
                    if regenerate:
                        wait_for(lambda: self.reply_done(1), "the earlier reply", timeout=60)
                        d.execute("document.querySelector(`button[aria-label='${arguments[0]}']`).click();"
                                  " return null;", texts["chat"]["regenerate"])
                    wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=chat-error]')"
                                               " && !document.querySelector('[data-testid=reply-progress]')"
                                               " && !document.querySelector('[data-streaming=true]')"),
                             f"the banner ({name})", timeout=60)
                    _, banner = shown_banner(f"chat-context-full-{name}.png")
                    kept = [("user", question)] + ([("assistant", earlier)] if regenerate else [])

                    def as_kept(shown):
                        return len(shown) == len(kept) and all(
                            role == want and text in seen for (role, seen), (want, text) in zip(shown, kept))

                    def shown_messages():
                        return d.execute("return [...document.querySelectorAll('[data-testid=message]')]"
                                         ".map((m) => [m.getAttribute('data-role'), m.textContent.trim()])")

                    try:  # the stored list replaces the shown one once the reply's call has ended
                        wait_for(lambda: as_kept(shown_messages()), f"the kept messages ({name})", timeout=10)
                    except TimeoutError:
                        pass
                    shown = shown_messages()
                    conversation = self.invoke("list_conversations")[0]
                    stored = [(m["role"], m["content"]) for m in
                              self.invoke("get_messages", {"conversationId": conversation["id"]})]
                    cut_marks = d.execute("return document.querySelectorAll('[data-testid=reply-cut]').length")
                    if texts["chat"][key] not in banner or "ناقصاً" in banner:
                        faults.append(f"{name}: the banner {banner!r}")
                    if not as_kept(shown) or stored != kept or cut_marks:
                        faults.append(f"{name}: shown {shown}, stored {stored}, {cut_marks} cut marks")
            finally:
                self.invoke("set_setting", {"key": "activeModel", "value": MODEL_KEY})
            assert not faults, "; ".join(faults)

        def long_conversation_tells_places_and_keys_scroll_it():
            conv = self.invoke("create_conversation", {"assistantId": None})["id"]
            long_conv.append(conv)
            self.invoke("rename_conversation", {"id": conv, "title": long_title})
            outcome = d.execute_async(SEND_QUESTIONS, conv, 0, 30)
            assert outcome == {"ok": None}, outcome
            d.s("POST", "/refresh", {})
            wait_for(lambda: self.element("[data-testid=conversation-row]"), "the conversations", timeout=30)
            open_titled(long_title)
            wait_for(lambda: d.execute("return document.querySelectorAll('[data-testid=message]').length > 2"),
                     "the messages", timeout=30)
            told = d.execute(ROWS_TELL_PLACE, messages, 60)
            assert told and all(told), f"the drawn messages tell their place among 60: {told}"
            d.execute("document.querySelector(arguments[0]).scrollTop = 0; return null;", messages)
            time.sleep(0.5)
            text = self.element("[data-testid=message][data-role=assistant] [data-testid=message-content] p")
            moved = keys_move_the_view(d, messages, text)
            assert all(m for _, m in moved), f"keys that did not move the view: {moved}"

        def tab_every_20_ms_reaches_every_reply_in_order():
            d.execute("document.querySelector(arguments[0]).scrollTop = 0; return null;", messages)
            time.sleep(0.5)
            replies = list(range(1, 60, 2))
            # Each reply holds two buttons (its code block's copy and its own).
            seen = tabbed_rows(d, "[...document.querySelectorAll('[data-testid=chat-page] select')].pop().focus();"
                               " return null;", 2 * len(replies) + 4)
            rows = [p for p in seen if isinstance(p, int)]
            assert rows == replies, f"the focus went through {seen}"

        def banner_stays_in_sight_when_the_composer_grows():
            d.execute("const el = document.querySelector(arguments[0]); el.scrollTop = el.scrollHeight; return null;",
                      messages)
            self.send(f"{CUT_MARKER} once more")
            wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=chat-error]')"
                                       " && !document.querySelector('[data-streaming=true]')"),
                     "the error banner", timeout=60)
            d.execute(SET_COMPOSER, "\n".join(f"line {i}" for i in range(12)))
            time.sleep(0.8)
            d.screenshot(self.artifacts / "chat-banner-grown-composer.png")
            where = d.execute(BANNER_PLACE)
            d.execute(SET_COMPOSER, "")
            d.execute("document.querySelector('[data-testid=chat-error] button[aria-label]').click(); return null;")
            assert where[2] > 150, f"the composer did not grow: {where}"
            assert where[0] >= 0 and where[1] >= 0, f"the banner is out of sight: {where}"

        def home_and_end_reach_the_ends_of_600_messages():
            for first in range(30, 300, 45):  # 270 more questions, each with its reply
                outcome = d.execute_async(SEND_QUESTIONS, long_conv[0], first, 45)
                assert outcome == {"ok": None}, outcome
            reply_text = "[data-testid=message][data-role=assistant] [data-testid=message-content] p"

            def click_a_reply():
                d.s("POST", f"/element/{self.element(reply_text)}/click", {})

            def tab_into_the_list():
                d.execute("[...document.querySelectorAll('[data-testid=chat-page] select')].pop().focus();"
                          " return null;")
                press(d, "Tab")

            missed = []
            for language in ("en", "ar"):  # the suite goes on in Arabic
                self.invoke("set_setting", {"key": "language", "value": language})
                d.s("POST", "/refresh", {})
                wait_for(lambda: self.element("[data-testid=conversation-row]"), "the conversations", timeout=30)
                open_titled(long_title)
                wait_for(lambda: d.execute("return document.querySelectorAll('[data-testid=message]').length > 2"),
                         "the messages", timeout=30)
                for way, focus in (("a click on a reply", click_a_reply), ("Tab", tab_into_the_list)):
                    d.execute("document.querySelector(arguments[0]).scrollTop = 0; return null;", messages)
                    settled(d, messages)
                    focus()
                    inside = d.execute("return document.querySelector(arguments[0]).contains(document.activeElement)",
                                       messages)
                    press(d, "End")
                    end = settled(d, messages)
                    press(d, "Home")
                    home = settled(d, messages)
                    if not inside or end["distance"] > 1 or home["top"] > 1:
                        missed.append((language, way, inside, end, home))
            d.screenshot(self.artifacts / "chat-600-messages-home.png")
            told = d.execute(ROWS_TELL_PLACE, messages, 600)
            assert told and all(told), f"the drawn messages tell their place among 600: {told}"
            assert not missed, f"(language, focus, focus in the list, after End, after Home): {missed}"

        def banner_in_sight_over_the_grown_composer_in_each_refusal():
            places = []
            for trial in range(REFUSALS):
                if trial in FRESH_WINDOW_AT:
                    d.s("POST", "/refresh", {})
                    wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=composer-input]')"),
                             "the chat view", timeout=30)
                    before = {c["id"] for c in self.invoke("list_conversations")}
                    d.execute(SET_COMPOSER, TOO_LONG_TEXT)
                else:  # the refused text is back in the composer: Enter sends it again
                    d.execute("document.querySelector('[data-testid=chat-error]').dataset.seen = 'yes'; return null;")
                d.execute("document.querySelector('[data-testid=composer-input]').focus(); return null;")
                press(d, "Enter")
                wait_for(lambda: d.execute(
                    "const banner = document.querySelector('[data-testid=chat-error]');"
                    "return !!banner && !banner.dataset.seen && !document.querySelector('[data-testid=reply-progress]')"
                    " && document.querySelector('[data-testid=composer-input]').value === arguments[0];",
                    TOO_LONG_TEXT), f"refusal {trial + 1}", timeout=30)
                settled(d, messages)
                places.append(d.execute(BANNER_PLACE))
                if trial == 0:
                    d.screenshot(self.artifacts / "chat-too-long-banner.png")
                if trial == FRESH_WINDOW_AT[-1]:
                    # Named for the next check; the sidebar shows the name
                    # after the next refusal.
                    refused = [c["id"] for c in self.invoke("list_conversations") if c["id"] not in before]
                    assert len(refused) == 1, refused
                    self.invoke("rename_conversation", {"id": refused[0], "title": REFUSED_TITLE})
            out = [(n + 1, p) for n, p in enumerate(places) if p[0] < 0 or p[1] < 0 or p[2] < 200]
            assert not out, f"(refusal, [banner below the list's top, above its bottom, composer height]): {out}"

        def draft_stays_with_its_conversation():
            current = ("const row = document.querySelector('[data-testid=conversation-row][aria-current=page]');"
                       "return row && row.textContent")
            wait_for(lambda: REFUSED_TITLE in (d.execute(current) or ""), "the refused conversation's name", timeout=30)
            assert d.execute(COMPOSER_TEXT) == TOO_LONG_TEXT, "the refused text is not in the composer"
            self.click("aside button")  # New chat
            wait_for(lambda: REFUSED_TITLE not in (d.execute(current) or REFUSED_TITLE), "the new conversation",
                     timeout=30)
            assert d.execute(COMPOSER_TEXT) == "", "the new conversation opened with the refused text"
            question = "How long is the flight to Jeddah?"
            self.send(question)
            wait_for(lambda: self.reply_done(1), "the reply", timeout=60)
            asked = d.execute("return [...document.querySelectorAll('[data-testid=message][data-role=user]')]"
                              ".map((m) => m.textContent.trim())")
            assert asked == [question], asked
            open_titled(long_title)
            wait_for(lambda: d.execute("return document.querySelectorAll('[data-testid=message]').length > 2"),
                     "the long conversation", timeout=30)
            assert d.execute(COMPOSER_TEXT) == "", "another conversation opened with the refused text"
            d.execute(SET_COMPOSER, "a draft of its own")
            open_titled(REFUSED_TITLE)
            wait_for(lambda: d.execute(COMPOSER_TEXT) == TOO_LONG_TEXT, "the refused text back in its composer",
                     timeout=30)
            open_titled(long_title)
            wait_for(lambda: d.execute(COMPOSER_TEXT) == "a draft of its own", "the other draft", timeout=30)
            d.execute(SET_COMPOSER, "")

        def latency_of_2000_deltas():
            # Another model: the engine is started again with the long scenario.
            outcome, _ = self.js(invoke_js("'set_setting'", "{key: 'activeModel', value: arguments[0]}"),
                                 LONG_MODEL_KEY)
            assert outcome == "resolved", outcome
            # A new conversation: the list draws only the messages in sight,
            # so the replies are counted from none.
            self.click("aside button")
            wait_for(lambda: d.execute("return !document.querySelector('[data-testid=message]')"),
                     "an empty conversation", timeout=30)
            d.execute(FAST_LAG_OBSERVER)
            self.send("عد حتى ألفين")
            wait_for(lambda: self.reply_done(1), "the long reply", timeout=120)
            lags = d.execute("return window.__lags")
            updates = d.execute("return window.__updates")
            assert len(lags) > 100, f"only {len(lags)} deltas seen"
            median = statistics.median(lags)
            print(f"  bench delta-to-screen lag over {len(lags)} deltas sent every 5 ms: median {median:.1f} ms, "
                  f"worst {max(lags):.1f} ms (median / send interval {median / 5:.1f}); "
                  f"{updates} screen updates for 2000 deltas")
            self.fast_lags = lags

        def lag_of_growing_blocks():
            figures = [(label, pieces, self.stamped_lags(marker)) for marker, label, pieces in LAG_SHAPES]
            prose_median = statistics.median(figures[0][2])
            print(f"  bench delta-to-screen lag, one delta every {SHAPE_INTERVAL_MS} ms "
                  "(median and worst; median beside prose's, goal within 2x):")
            for label, pieces, lags in figures:
                assert len(lags) > len(pieces) // 2, f"{label}: only {len(lags)} of {len(pieces)} deltas seen"
                median = statistics.median(lags)
                print(f"    {label:<28} {len(lags):>4} deltas  median {median:6.1f} ms  worst {max(lags):6.1f} ms"
                      f"  {median / max(prose_median, 1):4.1f}x prose")
            if self.fast_lags:
                # The fast run (a delta every 5 ms) beside the prose streamed
                # at one delta every 30 ms: a page that keeps up with a fast
                # model shows about the same lag.
                fast = self.fast_lags
                median = statistics.median(fast)
                print(f"    {'prose, one delta every 5 ms':<28} {len(fast):>4} deltas  median {median:6.1f} ms"
                      f"  worst {max(fast):6.1f} ms  {median / max(prose_median, 1):4.1f}x prose")

        for name, fn in [
            ("an Arabic reply with a table, a formula and code renders in the right directions",
             arabic_reply_with_table_formula_and_code),
            ("the message list is a region and the sidebar's two navigations are named",
             regions_and_navigation_carry_their_names),
            ("the stored reply is there after a reload", stored_reply_survives_reload),
            (f"Stop clicked the moment it shows, {self.STOPS} times with the engine slow to start: no reply is stored",
             self.stop_clicked_as_soon_as_it_shows),
            ("a text file and a damaged PDF attached through the composer show as chips, also after a reload",
             attached_files_show_as_chips),
            ("a cited reply keeps [1] and its sources list, without the unbacked [3] and the invented link",
             cited_reply_keeps_only_its_sources),
            ("a reply whose engine ends mid-stream shows its stored text with the error banner; its cut line, and "
             "the failed-search line of the reply before it, also after coming back to it and after a reload",
             reply_cut_by_the_engine_shows_its_text_and_the_banner),
            ("a reply cut when the model's context fills keeps its question and text once, says so, and leaves the "
             "composer empty", reply_cut_when_the_context_fills_is_kept_once),
            ("a context filled in a regeneration (text, reasoning only) or before a reply's text: the banner says "
             "what the window shows and keeps", banner_of_a_context_filled_says_what_the_window_keeps),
            ("a 60-message conversation: drawn messages tell their place; after a click on a reply's text Page Down "
             "x3, End, Page Up and Home each move the view", long_conversation_tells_places_and_keys_scroll_it),
            ("Tab every 20 ms reaches every reply of the 60 messages in order",
             tab_every_20_ms_reaches_every_reply_in_order),
            ("a 600-message conversation, in English and Arabic, after a click on a reply and after Tab: one End "
             "reaches its end and one Home its start", home_and_end_reach_the_ends_of_600_messages),
            ("the error banner stays in sight when the composer grows", banner_stays_in_sight_when_the_composer_grows),
            (f"in each of {REFUSALS} refusals of a 58,000-character question (after a fresh load among them) the "
             "banner is wholly in sight above the grown composer", banner_in_sight_over_the_grown_composer_in_each_refusal),
            ("a refused question's text stays in its own conversation's composer; a new or another conversation "
             "opens with its own draft", draft_stays_with_its_conversation),
            ("2,000 streamed deltas reach the page", latency_of_2000_deltas),
            ("growing code, list and table replies reach the page", lag_of_growing_blocks),
        ]:
            self.check(name, fn)


class LateAnswerHarness(ChatHarness):
    """Answers that come long after their request while the page calls
    nothing: WebKit drops its idle script-message state after about 10 s, and
    every answer must still reach the page and leave the window alive."""

    def program_alive(self):
        return bool(self.app_pids())

    def wait_answer(self, name, started, timeout):
        """Polls (without calling the program) for window.__late[name]; fails
        at once when the program has ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.program_alive(), f"the program ended {time.monotonic() - started:.0f} s after the request"
            try:
                answer = self.driver.execute("return window.__late[arguments[0]] || null", name)
            except Exception:  # noqa: BLE001 - a page that stopped answering ends in the assertion above
                answer = None
            if answer:
                return answer, time.monotonic() - started
            time.sleep(1)
        raise TimeoutError(f"no answer to the {name} within {timeout} s")

    def window_answers_the_next_call(self, pids):
        assert self.app_pids() == pids, f"the program was replaced: {pids} -> {self.app_pids()}"
        settings = self.invoke("get_settings")
        assert settings["activeModel"] == MODEL_KEY, settings

    def run(self):
        d = self.driver
        self.invoke("set_setting", {"key": "activeModel", "value": MODEL_KEY})
        conversation = self.invoke("create_conversation")["id"]
        pids = self.app_pids()
        assert pids, "the program is not running"
        gate = self.tmp / "pages-may-come"
        pdf = self.tmp / "slow.pdf"
        pdf.write_text(f"gate {gate}\nThe held page of a slow document.\n")
        # Both calls go out together; then the page calls nothing until the
        # answers are in (the polls below read the page through the driver).
        d.execute("""
            window.__late = {}; window.__lateEvents = [];
            const keep = (name, promise) => promise.then(v => { window.__late[name] = {ok: v}; },
                                                          e => { window.__late[name] = {error: e}; });
            const events = new window.__RIZUZ__.Channel(m => window.__lateEvents.push(m.type));
            keep('reply', window.__RIZUZ__.invoke('send_message',
                 {conversationId: arguments[0], content: arguments[1], onEvent: events}));
            keep('ingest', window.__RIZUZ__.invoke('add_documents',
                 {paths: [arguments[2]], conversationId: arguments[0], onEvent: new window.__RIZUZ__.Channel(() => {})}));
            return null;""", conversation, f"{LATE_MARKER} a slow first token", str(pdf))
        started = time.monotonic()
        opener = threading.Timer(LATE_INGEST_SECONDS, gate.touch)
        opener.start()

        def late_ingest():
            # No call here: the reply below must stay idle on the page's side.
            answer, elapsed = self.wait_answer("ingest", started, LATE_INGEST_SECONDS + 45)
            assert elapsed >= LATE_INGEST_SECONDS - 1, f"answered after {elapsed:.1f} s: the helper did not hold"
            assert "ok" in answer, answer
            assert [doc["status"] for doc in answer["ok"]] == ["ready"], answer
            assert self.app_pids() == pids, "the program ended or was replaced"

        def late_reply():
            answer, elapsed = self.wait_answer("reply", started, LATE_REPLY_SECONDS + 45)
            assert elapsed >= LATE_REPLY_SECONDS - 1, f"answered after {elapsed:.1f} s: the engine did not stall"
            assert answer == {"ok": None}, answer
            events = d.execute("return window.__lateEvents")
            assert "done" in events, events
            self.window_answers_the_next_call(pids)

        try:
            self.check(f"an ingest answered {LATE_INGEST_SECONDS} s after its request, with the page idle, "
                       "leaves the window in place", late_ingest)
            self.check(f"a reply whose engine sends nothing for {LATE_REPLY_SECONDS} s is answered, "
                       "and the window answers the next call", late_reply)
        finally:
            opener.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("engine")
    parser.add_argument("--artifacts", default="build/e2e-artifacts/chat")
    parser.add_argument("--late-answers", action="store_true",
                        help="run only the late-answer checks (also meant for the sanitizer build)")
    parser.add_argument("--pdf-helper", help="the stand-in PDF helper for --late-answers "
                        "(default: fake-pdf-text beside the program)")
    args = parser.parse_args()
    if args.late_answers:
        helper = Path(args.pdf_helper) if args.pdf_helper else Path(args.binary).parent / "fake-pdf-text"
        harness = LateAnswerHarness(args.binary, args.engine, args.artifacts, pdf_helper=helper)
    else:
        harness = ChatHarness(args.binary, args.engine, args.artifacts)
    return run_harness(harness, args.artifacts)

if __name__ == "__main__":
    sys.exit(main())
