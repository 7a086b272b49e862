import { afterEach, describe, expect, it } from "vitest";
import { deferred, fakeBridge } from "../test/fake-bridge";
import type { UpdateEvent } from "../shell";
import { loadCurrentVersion, progressCounter, useUpdaterStore } from "./updater-store";

const CHECK = "plugin:updater|check";
const INSTALL = "plugin:updater|download_and_install";
const CLOSE = "plugin:resources|close";
const RESTART = "plugin:process|restart";

const update = { rid: 7, version: "0.1.2", currentVersion: "0.1.1", body: "Fixes" };
const state = () => useUpdaterStore.getState();

function scriptInstall() {
  fakeBridge.answer(CHECK, update).answer(CLOSE, null).answer(RESTART, null);
}

const realAgent = navigator.userAgent;
function setUserAgent(agent: string) {
  Object.defineProperty(navigator, "userAgent", { value: agent, configurable: true });
}
afterEach(() => setUserAgent(realAgent));

describe("update check", () => {
  it.each<[string, () => void, boolean, Partial<ReturnType<typeof state>>]>([
    ["no update", () => fakeBridge.answer(CHECK, null), true, { status: "latest", version: "", notes: "" }],
    [
      "an update",
      () => fakeBridge.answer(CHECK, update),
      true,
      { status: "available", version: "0.1.2", notes: "Fixes", currentVersion: "0.1.1" },
    ],
    ["an update without notes", () => fakeBridge.answer(CHECK, { ...update, body: null }), true, { status: "available", notes: "" }],
    ["a silent failure", () => fakeBridge.fail(CHECK, "error", "offline"), true, { status: "idle", error: "", errorKind: "" }],
    ["a failure shown", () => fakeBridge.fail(CHECK, "error", "offline"), false, { status: "error", errorKind: "check", error: "offline" }],
    [
      "a failure that is plain text",
      () =>
        fakeBridge.on(CHECK, () => {
          throw "no route";
        }),
      false,
      { status: "error", errorKind: "check", error: "no route" },
    ],
  ])("%s", async (_name, script, silent, expected) => {
    script();
    await state().check(silent);
    expect(state()).toMatchObject(expected);
  });

  it("releases the update found before and ignores a failed release", async () => {
    fakeBridge.answer(CHECK, update).fail(CLOSE, "error", "gone");
    await state().check(true);
    await state().check(true);
    expect(fakeBridge.callsOf(CLOSE).map((c) => c.args)).toEqual([{ rid: 7 }]);
    expect(state().status).toBe("available");
  });

  it("does nothing outside the shell, and asks no version", async () => {
    const bridge = window.__RIZUZ__;
    window.__RIZUZ__ = undefined;
    try {
      loadCurrentVersion();
      await state().check(false);
    } finally {
      window.__RIZUZ__ = bridge;
    }
    expect(fakeBridge.calls).toEqual([]);
    expect(state()).toMatchObject({ status: "idle", currentVersion: "" });
  });
});

describe("progress", () => {
  it.each<[string, UpdateEvent[], (number | null | undefined)[]]>([
    [
      "with a total",
      [
        { event: "Started", data: { contentLength: 200 } },
        { event: "Progress", data: { chunkLength: 50 } },
        { event: "Progress", data: { chunkLength: 150 } },
        { event: "Progress", data: { chunkLength: 10 } },
        { event: "Finished" },
      ],
      [0, 25, 100, 100, undefined],
    ],
    [
      "without a total: a spinner throughout",
      [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 50 } }, { event: "Finished" }],
      [null, null, undefined],
    ],
  ])("%s", (_name, events, expected) => {
    const count = progressCounter();
    expect(events.map(count)).toEqual(expected);
  });
});

describe("install", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64)", 1],
    ["Mozilla/5.0 (WINDOWS NT 10.0)", 0],
  ])("on %s restarts %d time(s) after the install", async (agent, restarts) => {
    setUserAgent(agent);
    scriptInstall();
    fakeBridge.stream(INSTALL, [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 40 } }]);
    await state().check(true);
    await state().install();
    expect(fakeBridge.lastCall(INSTALL).args.rid).toBe(7);
    expect(fakeBridge.callsOf(RESTART)).toHaveLength(restarts);
    expect(state()).toMatchObject({ status: "downloading", progress: 40 });
    // The installed update is no longer held: nothing to install again.
    await state().install();
    expect(fakeBridge.callsOf(INSTALL)).toHaveLength(1);
  });

  it("a failure shows the install error and does not restart", async () => {
    scriptInstall();
    fakeBridge.stream(INSTALL, [], { fail: { code: "error", message: "bad signature" } });
    await state().check(true);
    await state().install();
    expect(state()).toMatchObject({ status: "error", errorKind: "install", error: "bad signature" });
    expect(fakeBridge.callsOf(RESTART)).toHaveLength(0);
  });

  it("does nothing without a found update", async () => {
    await state().install();
    expect(fakeBridge.calls).toEqual([]);
  });

  it("a silent check while an install runs does nothing", async () => {
    scriptInstall();
    await state().check(true);
    const settle = deferred<null>();
    fakeBridge.on(INSTALL, () => settle.promise);
    const installing = state().install();
    await state().check(true);
    expect(fakeBridge.callsOf(CHECK)).toHaveLength(1);
    settle.resolve(null);
    await installing;
    // The check that was refused left the found update alone until now.
    expect(fakeBridge.callsOf(CLOSE)).toHaveLength(0);
  });
});
