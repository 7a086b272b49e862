import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { DownloadEvent, InstalledModel } from "./api/types";
import { App } from "./app";
import { ErrorBoundary } from "./components/frame/error-boundary";
import { useAppStore } from "./store/app-store";
import { channelOf, deferred, fakeBridge } from "./test/fake-bridge";
import { conversation, installedModel, recommendation, scriptStartup } from "./test/fixtures";

const html = document.documentElement;

/** Scripts the guide's commands; `installed` is the native side's model list,
 * which a finished download extends. */
function scriptGuide(installed: InstalledModel[] = []) {
  fakeBridge
    .answer("get_recommendation", recommendation)
    .answer("prepare_engine", { available: true, ready: true, binary: "", backend: "cpu", chat: null, embedding: null })
    .on("list_installed_models", () => [...installed])
    .on("create_conversation", () => conversation("new"));
  return installed;
}

describe("App", () => {
  it("shows the loading screen, then the guide in Arabic, right to left", async () => {
    scriptStartup({ onboarded: "false" });
    scriptGuide();
    const settings = deferred<unknown>();
    const answer = { language: "ar", onboarded: "false" };
    fakeBridge.on("get_settings", () => settings.promise);
    render(<App />);
    expect(screen.getByText("جارٍ التحميل…")).toBeTruthy();
    settings.resolve(answer);
    expect(await screen.findByText("أهلاً بك في سورفي")).toBeTruthy();
    expect([html.lang, html.dir]).toEqual(["ar", "rtl"]);
    expect(fakeBridge.callsOf("get_settings")).toHaveLength(1);
  });

  it("walks welcome → device → download with progress, failing once → done → the frame", async () => {
    scriptStartup({ onboarded: "false" });
    const installed = scriptGuide();
    let attempt = 0;
    let emit: (event: DownloadEvent) => void = () => {};
    const finish: Record<string, ReturnType<typeof deferred<null>>> = {};
    fakeBridge.on("download_model", (args) => {
      const key = `${args.modelId}@${args.quant}`;
      emit = (event) => channelOf<DownloadEvent>({ cmd: "download_model", args }).onmessage(event);
      if (key === "chat-4b@Q4_K_M" && attempt++ === 0) throw { code: "http", message: "http: connection reset" };
      finish[key] = deferred<null>();
      return finish[key].promise.then(() => {
        installed.push(installedModel(String(args.modelId), String(args.quant), key.startsWith("chat") ? "chat" : "embedding"));
        return null;
      });
    });
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "ابدأ" }));
    expect(await screen.findByText("المعالج فقط")).toBeTruthy();
    expect(screen.getByText("16.0 ج.ب")).toBeTruthy();
    expect(screen.getByText("4 أنوية")).toBeTruthy();
    expect(screen.getByText("محادثة ٤ب")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "التنزيل والمتابعة" }));
    expect(await screen.findByText("http: connection reset")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "إعادة المحاولة" }));
    await waitFor(() => expect(finish["chat-4b@Q4_K_M"]).toBeDefined());
    act(() => emit({ type: "progress", downloaded: 1_572_864, total: 3_145_728, bytesPerSec: 2048 }));
    expect(screen.getByText("1.5 م.ب / 3.0 م.ب")).toBeTruthy();
    expect(screen.getByText("2 ك.ب/s")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    act(() => emit({ type: "verifying" }));
    expect(screen.getByText("جارٍ التحقق من سلامة الملف…")).toBeTruthy();
    await act(async () => finish["chat-4b@Q4_K_M"].resolve(null));

    await waitFor(() => expect(finish["embed-small@Q8_0"]).toBeDefined());
    expect(screen.getByText("بحث صغير")).toBeTruthy();
    await act(async () => finish["embed-small@Q8_0"].resolve(null));

    fireEvent.click(await screen.findByRole("button", { name: "ابدأ المحادثة" }));
    expect(await screen.findByText("محادثة بدون عنوان")).toBeTruthy();
    expect(fakeBridge.lastCall("set_setting").args).toEqual({ key: "onboarded", value: "true" });
    expect(useAppStore.getState().activeId).toBe("new");
  });

  it("shows the frame when onboarded, and switches to English left to right", async () => {
    scriptStartup({ onboarded: "true" }, { conversations: [conversation("c1", "Trip plan")] });
    render(<App />);
    expect(await screen.findByText("Trip plan")).toBeTruthy();
    expect(screen.getByRole("button", { name: /محادثة جديدة/ })).toBeTruthy();
    await act(() => useAppStore.getState().updateSetting("language", "en"));
    expect(screen.getByRole("button", { name: /New chat/ })).toBeTruthy();
    expect([html.lang, html.dir]).toEqual(["en", "ltr"]);
  });

  it("the guide's language button switches to English and back", async () => {
    scriptStartup({ onboarded: "false" });
    scriptGuide();
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "English" }));
    expect(await screen.findByText("Welcome to Sorvi")).toBeTruthy();
    expect(html.dir).toBe("ltr");
    fireEvent.click(screen.getByRole("button", { name: "العربية" }));
    expect(await screen.findByText("أهلاً بك في سورفي")).toBeTruthy();
  });

  it("a failing get_settings shows the start-up failure with its message", async () => {
    fakeBridge.fail("get_settings", "database_key", "database_key: could not unlock");
    render(<App />);
    expect(await screen.findByText("تعذّر تشغيل التطبيق")).toBeTruthy();
    expect(screen.getByText("database_key: could not unlock")).toBeTruthy();
  });
});

describe("ErrorBoundary", () => {
  it("a frame that fails to render shows the reason and a reload button", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    scriptStartup({ onboarded: "true" }, { conversations: [conversation("c1", "Trip plan")] });
    render(<App />);
    expect(await screen.findByText("Trip plan")).toBeTruthy();
    // A broken list makes the sidebar throw while rendering.
    act(() => useAppStore.setState({ conversations: null as never }));
    expect(screen.getByRole("alert").textContent).toContain("حدث خلل في الواجهة");
    expect(screen.getByRole("button", { name: "إعادة التحميل" })).toBeTruthy();
  });

  it("the reload button loads the page again", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const reload = vi.fn();
    const Broken = () => {
      throw new Error("render failed");
    };
    render(
      <ErrorBoundary reload={reload}>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByText("render failed")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "إعادة التحميل" }));
    expect(reload).toHaveBeenCalledOnce();
  });
});
