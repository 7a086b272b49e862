// The only module that touches the bridge the desktop shell injects into the
// page. Everything else reaches the native side through `api` (commands) or
// the small service wrappers below (dialogs, opener, version, restart).

/** A channel as the bridge makes it: it carries the handler, and travels
 * inside a command's arguments as a reference the native side sends to. */
export interface ShellChannel<T = unknown> {
  onmessage: (message: T) => void;
  toJSON(): unknown;
}

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new <T>(onmessage?: (message: T) => void) => ShellChannel<T>;
  shell?: boolean;
}

declare global {
  interface Window {
    __RIZUZ__?: ShellBridge;
  }
}

const MISSING_BRIDGE = "The desktop shell bridge is not available";

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__RIZUZ__;
}

/** True when the page is hosted by the desktop shell. */
export function isShell(): boolean {
  return bridge()?.shell === true;
}

/** Invokes a command (or a shell service) by name. The promise is the
 * bridge's own: it resolves with the result or rejects with the error value. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING_BRIDGE);
  return b.invoke(cmd, args) as Promise<T>;
}

/** Makes a channel whose events go to `handler`, in the order the native side
 * sent them. The bridge holds back early events and releases the channel
 * when the native side signals its end. */
export function newChannel<T>(handler: (event: T) => void): ShellChannel<T> {
  const b = bridge();
  if (!b) throw new Error(MISSING_BRIDGE);
  return new b.Channel<T>(handler);
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The native yes/no warning dialog; resolves with the button's name
 * ("Yes" or "No"; a dismissed dialog answers "No"). */
export function messageDialog(message: string): Promise<string> {
  return invoke<string>("plugin:dialog|message", { message, kind: "warning", buttons: "YesNo" });
}

/** The native open-file dialog: one path, several paths, or null when the
 * user cancelled. */
export function openFileDialog(options: {
  multiple: boolean;
  filters: FileFilter[];
}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

/** Opens an http(s), mailto or tel address in the system's own program. */
export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

/** The running application's version text. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** Restarts the application. */
export function restartApp(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

/** The native save-file dialog: the chosen path, or null when the user
 * cancelled. */
export function saveFileDialog(options: {
  defaultPath: string;
  filters: FileFilter[];
}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { ...options });
}

/** An update the self-updater found, held on the native side by `rid`. */
export interface UpdateHandle {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string | null;
}

/** What the self-updater reports while it downloads an update. */
export type UpdateEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/** Asks the self-updater for a newer signed release: null when the running
 * version is current, else the update's handle. */
export function checkForUpdate(): Promise<UpdateHandle | null> {
  return invoke<UpdateHandle | null>("plugin:updater|check");
}

/** Downloads, verifies and installs the update `rid`; `onEvent` receives its
 * progress. */
export function downloadAndInstall(rid: number, onEvent: (event: UpdateEvent) => void): Promise<void> {
  return invoke<void>("plugin:updater|download_and_install", { rid, onEvent: newChannel(onEvent) });
}

/** Releases a native handle (such as an update's). */
export function closeResource(rid: number): Promise<void> {
  return invoke<void>("plugin:resources|close", { rid });
}
