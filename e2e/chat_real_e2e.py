#!/usr/bin/env python3
"""End-to-end test of the chat view with the real engine: the real program in
a window under Xvfb, driven by WebKitWebDriver, answering through the real
llama-server with the tiny test models.

    e2e/chat_real_e2e.py <path to rizuzavov> <path to write-tiny-gguf> [--artifacts DIR]

The engine is the one scripts/build-engine.sh installs beside the program
(<build dir>/llama/llama-server). Without it the suite is skipped with a
message, except with CI=true, where a missing engine fails the suite.

The tiny models are written at start by write-tiny-gguf into the test
profile's models folder under catalog keys: one always answers "Hello from a
tiny test model." (and also serves as the embedding model), the other repeats
itself until stopped. Prints
"e2e: N passed, M failed".
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_e2e import ChatPage, Harness, run_harness, wait_for  # noqa: E402

REPLY_MODEL_KEY = "qwen3-4b-instruct-2507@Q4_K_M"
LOOP_MODEL_KEY = "gemma-3-4b-it@Q4_K_M"
EMBED_MODEL_KEY = "multilingual-e5-small@Q8_0"  # the tiny model also gives vectors
NOTE_TEXT = "A short greeting note.\n\nHello from a tiny test model.\n"
TINY_REPLY = "Hello from a tiny test model."
LONG_ASSISTANT = {"id": "e2e-long-replies", "name": "Long replies", "temperature": 0.7, "topP": 0.9,
                  "maxTokens": 8192, "modelId": LOOP_MODEL_KEY}
ARABIC = json.loads((Path(__file__).resolve().parent.parent / "ui/src/i18n/ar.json").read_text())["chat"]

FIXTURES = Path(__file__).resolve().parent.parent / "tests/fixtures"
# A knowledge question whose answer is in the shortest of three files.
VAULT_NOTE = "رمز الخزنة في مكتب الرياض هو ٤٤٢١.\nيتغير الرمز في أول كل شهر، ولا يعطى إلا لمدير المكتب.\n"
VAULT_QUESTION = "ما هو رمز الخزنة في مكتب الرياض؟"

# Page script: the last reply on the page, and the text shown in a reply.
LAST_REPLY = "[...document.querySelectorAll('[data-testid=message][data-role=assistant]')].pop()"
TEXT_OF = "(m => m.querySelector('[data-testid=message-content]').textContent.trim())"
# The sources list of the last reply, opened; null while it has none.
SOURCES_OF_LAST_REPLY = (f"const m = {LAST_REPLY}; const s = m && m.querySelector('[data-testid=sources]');"
                         "if (!s) return null; if (!s.querySelector('ol')) s.querySelector('button').click();"
                         "return s.textContent;")


class RealChatHarness(ChatPage, Harness):
    def __init__(self, binary, writer, artifacts):
        super().__init__(binary, artifacts)
        models = self.data / "models"
        models.mkdir(parents=True, exist_ok=True)
        for key, flags in ((REPLY_MODEL_KEY, []), (LOOP_MODEL_KEY, ["--looping"]), (EMBED_MODEL_KEY, [])):
            subprocess.run([writer, str(models / f"{key}.gguf"), *flags], check=True, timeout=30)

    def reply_text(self):
        return self.driver.execute(
            f"const m = {LAST_REPLY}; return m ? {TEXT_OF}(m) : null;")

    def banner(self):
        return self.driver.execute("const e = document.querySelector('[data-testid=chat-error]');"
                                   "return e ? e.textContent : null;")

    def conversations(self):
        return self.invoke("list_conversations")

    def stored(self, conversation_id):
        return [(m["role"], m["content"], m["id"]) for m in self.invoke("get_messages",
                                                                        {"conversationId": conversation_id})]

    def long_conversation(self):
        return next((c for c in self.conversations() if c["assistantId"] == LONG_ASSISTANT["id"]), None)

    def watch_streaming(self):
        """Records, from now on, whether the last reply was seen streaming with text in it."""
        self.driver.execute(f"""
            window.__sawStreamingText = false;
            new MutationObserver(() => {{
              const m = {LAST_REPLY};
              if (m && m.getAttribute('data-streaming') === 'true' && {TEXT_OF}(m))
                window.__sawStreamingText = true;
            }}).observe(document.querySelector('[data-testid=message-list]'),
                       {{subtree: true, childList: true, characterData: true, attributes: true}});
            return null;""")

    def run(self):
        d = self.driver
        state = {}
        assert self.invoke("save_assistant", {"assistant": LONG_ASSISTANT})["id"] == LONG_ASSISTANT["id"]
        # One engine thread: the tiny models need no more, and a busy machine
        # then cannot stall the engine's threads waiting on each other.
        self.open_chat({"onboarded": "true", "activeModel": REPLY_MODEL_KEY, "threads": "1"})

        def send_streams_the_fixed_reply():
            assert d.execute("return document.documentElement.dir") == "rtl"
            assert self.conversations() == [], "a conversation before the first message"
            self.watch_streaming()
            self.send("Say hello.")
            wait_for(lambda: self.reply_done(1), "the reply", timeout=120)
            d.screenshot(self.artifacts / "reply.png")
            assert self.reply_text() == TINY_REPLY, self.reply_text()
            assert d.execute("return window.__sawStreamingText"), "the reply was never on the page while streaming"
            assert self.banner() is None, self.banner()
            listed = self.conversations()
            assert len(listed) == 1, listed
            state["conversation"] = listed[0]["id"]
            stored = self.stored(state["conversation"])
            assert [m[:2] for m in stored] == [("user", "Say hello."), ("assistant", TINY_REPLY)], stored
            state["first_reply"] = stored[1][2]

        def regenerate_replaces_the_reply():
            reply = d.execute(f"return {LAST_REPLY}")
            move = [{"type": "pointerMove", "duration": 0, "origin": reply, "x": 0, "y": 0}]
            d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": move}]})
            self.watch_streaming()
            self.click(f"button[aria-label='{ARABIC['regenerate']}']")
            wait_for(lambda: d.execute("return window.__sawStreamingText") and self.reply_done(1),
                     "the new reply", timeout=120)
            d.screenshot(self.artifacts / "regenerated.png")
            assert d.execute("return document.querySelectorAll('[data-testid=message]').length") == 2
            assert self.reply_text() == TINY_REPLY, self.reply_text()
            stored = self.stored(state["conversation"])
            assert [m[:2] for m in stored] == [("user", "Say hello."), ("assistant", TINY_REPLY)], stored
            assert stored[1][2] != state["first_reply"], "the stored reply was not replaced"

        def stop_at_first_content_leaves_no_banner():
            self.click(f"//aside//button[normalize-space()='{ARABIC['new']}']", using="xpath")
            wait_for(lambda: len(self.conversations()) == 2, "the new conversation", timeout=30)
            self.click(f"select[aria-label='{ARABIC['assistant']}'] option[value='{LONG_ASSISTANT['id']}']")
            wait_for(lambda: self.long_conversation(), "the assistant choice", timeout=30)
            # The looping model writes faster than a round trip through the
            # driver, so the page itself presses stop as soon as the first
            # content of the reply is on it.
            d.execute(f"""
                window.__stopPressed = false;
                new MutationObserver((_, observer) => {{
                  const m = {LAST_REPLY};
                  const stop = document.querySelector('[data-testid=stop-button]');
                  if (m && stop && {TEXT_OF}(m)) {{
                    observer.disconnect();
                    stop.click();
                    window.__stopPressed = true;
                  }}
                }}).observe(document.querySelector('[data-testid=message-list]'),
                           {{subtree: true, childList: true, characterData: true}});
                return null;""")
            self.send("Go on forever.")
            wait_for(lambda: d.execute("return window.__stopPressed"), "the first content", timeout=120)
            wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=send-button]') &&"
                                       " !document.querySelector('[data-streaming=true]')"), "the stop", timeout=60)
            d.screenshot(self.artifacts / "stopped.png")
            assert self.banner() is None, self.banner()
            stored = self.stored(self.long_conversation()["id"])
            assert [m[0] for m in stored] == ["user"], stored

        def english_and_reload_turn_the_page_ltr():
            self.open_chat({"language": "en"})
            page = d.execute("const c = document.querySelector('[data-testid=chat-page]');"
                             "const s = document.querySelector('aside');"
                             "return {dir: document.documentElement.dir, lang: document.documentElement.lang,"
                             " direction: getComputedStyle(c).direction,"
                             " sidebarFirst: !!s && s.getBoundingClientRect().left < c.getBoundingClientRect().left};")
            d.screenshot(self.artifacts / "english.png")
            assert page == {"dir": "ltr", "lang": "en", "direction": "ltr", "sidebarFirst": True}, page

        def reply_from_an_attached_note_names_it_as_source():
            self.click("aside button")  # a new conversation
            note = self.tmp / "greeting-note.txt"
            note.write_text(NOTE_TEXT)
            self.attach([note], chips=1, timeout=180)
            self.send("Say hello from the greeting note.")
            sources_js = SOURCES_OF_LAST_REPLY
            wait_for(lambda: self.reply_done(1) and d.execute(sources_js), "the reply with its sources", timeout=180)
            time.sleep(0.5)
            d.screenshot(self.artifacts / "sources.png")
            assert self.reply_text() == TINY_REPLY, self.reply_text()
            assert note.name in (d.execute(sources_js) or ""), d.execute(sources_js)
            d.s("POST", "/refresh", {})
            wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=composer-input]')"), "the page")
            self.click("[data-testid=conversation-row]")  # the newest conversation comes first
            wait_for(lambda: note.name in (d.execute(sources_js) or ""), "the sources after a reload", timeout=30)
            d.screenshot(self.artifacts / "sources-after-reload.png")

        def knowledge_question_with_three_files_is_answered_with_a_source():
            # A context of 2048: the Arabic rules and passages are far more
            # tokens to this model than their characters suggest, so the
            # engine refuses the first prompt and the reply is built again
            # with the passages that fit.
            self.open_chat({"contextSize": "2048"})
            self.click("aside button")  # a new conversation
            note = self.tmp / "vault-note.txt"
            note.write_text(VAULT_NOTE)
            files = [note, FIXTURES / "knowledge-files/riyadh-office.docx",
                     FIXTURES / "arabic-pdf/libreoffice/annual-summary.pdf"]
            self.attach(files, chips=3, timeout=180)
            self.send(VAULT_QUESTION)
            wait_for(lambda: self.banner() or (self.reply_done(1) and d.execute(SOURCES_OF_LAST_REPLY)),
                     "the reply with its sources", timeout=180)
            d.screenshot(self.artifacts / "knowledge-sources.png")
            assert self.banner() is None, self.banner()
            assert self.reply_text() == TINY_REPLY, self.reply_text()
            sources = d.execute(SOURCES_OF_LAST_REPLY) or ""
            assert any(f.name in sources for f in files), sources
            conversation = self.conversations()[0]
            assert conversation["title"] == VAULT_QUESTION, conversation
            assert [m[:2] for m in self.stored(conversation["id"])] == [("user", VAULT_QUESTION),
                                                                        ("assistant", TINY_REPLY)]

        for name, fn in [
            ("the first message creates a conversation and the fixed reply streams in and is stored",
             send_streams_the_fixed_reply),
            ("regenerate replaces the reply", regenerate_replaces_the_reply),
            ("stop at the first content of the looping model leaves no error banner",
             stop_at_first_content_leaves_no_banner),
            ("English and a reload turn the page left-to-right", english_and_reload_turn_the_page_ltr),
            ("a reply about an attached note names it in its sources, also after a reload",
             reply_from_an_attached_note_names_it_as_source),
            ("a knowledge question with three files at a context of 2048 is answered with a source",
             knowledge_question_with_three_files_is_answered_with_a_source),
        ]:
            self.check(name, fn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("writer", help="the write-tiny-gguf program")
    parser.add_argument("--artifacts", default="build/e2e-artifacts/chat-real")
    args = parser.parse_args()
    engine = Path(args.binary).resolve().parent / "llama" / "llama-server"
    if not engine.exists():
        if os.environ.get("CI") == "true":
            print(f"e2e: 0 passed, 1 failed (the real engine is missing at {engine}; run scripts/build-engine.sh)")
            return 1
        print(f"e2e: 0 passed, 0 failed (skipped: the real engine is not built at {engine}; run scripts/build-engine.sh)")
        return 0
    started = time.monotonic()
    status = run_harness(RealChatHarness(args.binary, args.writer, args.artifacts), args.artifacts)
    print(f"e2e: real-engine chat suite took {time.monotonic() - started:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
