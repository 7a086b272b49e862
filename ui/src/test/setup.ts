// Test set-up: a fake of the shell's bridge that records every call and lets a
// test script each command's answer and its channel events; stores, language
// and theme go back to the page's start after each test, and a clipboard
// stands in for the system's.
import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { fakeBridge, fakeSystem } from "./fake-bridge";
import { installFrames, resetFrames } from "./frames";
import { installLayout } from "./layout";
import { resetAppStore } from "../store/app-store";
import { resetUpdaterStore } from "../store/updater-store";
import { setLanguage } from "../i18n";

window.__RIZUZ__ = fakeBridge;

// The flows wait for what they expect to appear, however long a loaded
// machine takes to render it: a wait ends when its condition holds, and the
// limit only bounds a wait for something that never comes.
configure({ asyncUtilTimeout: 30_000 });

window.matchMedia = (query: string) => fakeSystem.query(query);
installFrames();
installLayout();

beforeEach(() => {
  setLanguage("ar");
  // A system clipboard whose writes succeed; a test reads or fails them
  // through vi.mocked(navigator.clipboard.writeText).
  Object.defineProperty(navigator, "clipboard", {
    value: { writeText: vi.fn(() => Promise.resolve()) },
    configurable: true,
  });
});

afterEach(() => {
  vi.useRealTimers();
  cleanup();
  resetFrames();
  fakeBridge.reset();
  fakeSystem.reset();
  resetAppStore();
  resetUpdaterStore();
  document.documentElement.classList.remove("dark");
});
