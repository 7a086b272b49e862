import type { ShellChannel } from "../shell";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

let nextChannelId = 1;

/** A channel like the bridge's: the native side's events reach `onmessage`. */
export class FakeChannel<T = unknown> implements ShellChannel<T> {
  readonly id = nextChannelId++;
  constructor(public onmessage: (message: T) => void = () => {}) {}
  toJSON() {
    return { __channel__: this.id };
  }
}

/** The channel a streaming call was given. */
export function channelOf<T = unknown>(call: RecordedCall): FakeChannel<T> {
  return call.args.onEvent as FakeChannel<T>;
}

class FakeBridge {
  readonly shell = true;
  readonly Channel = FakeChannel;
  calls: RecordedCall[] = [];
  private handlers = new Map<string, Handler>();

  /** Scripts a command: the handler's value resolves the call; a thrown value
   * or a rejected promise rejects it. Unscripted commands reject. */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Scripts a command with a fixed answer. */
  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** Scripts a command to fail with the error record. */
  fail(cmd: string, code: string, message = code): this {
    return this.on(cmd, () => {
      throw { code, message };
    });
  }

  /** Scripts a streaming command: it sends `events` on its channel, one at a
   * time, and then settles with `outcome` (a value, or a failure record). */
  stream(cmd: string, events: unknown[], outcome: { fail?: { code: string; message: string } } = {}): this {
    return this.on(cmd, (args) => {
      const channel = args.onEvent as FakeChannel;
      for (const event of events) channel.onmessage(event);
      if (outcome.fail) throw outcome.fail;
      return null;
    });
  }

  invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject({ code: "error", message: `unscripted command ${cmd}` });
    try {
      return Promise.resolve(handler(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  };

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  lastCall(cmd: string): RecordedCall {
    const calls = this.callsOf(cmd);
    if (calls.length === 0) throw new Error(`${cmd} was not called`);
    return calls[calls.length - 1];
  }

  reset(): void {
    this.calls = [];
    this.handlers.clear();
  }
}

export const fakeBridge = new FakeBridge();

/** The operating system's colour-scheme preference as `matchMedia` reports it. */
class FakeSystem {
  dark = false;
  private listeners = new Set<() => void>();

  query(media: string): MediaQueryList {
    const listeners = this.listeners;
    const system = this;
    return {
      media,
      get matches() {
        return media.includes("dark") && system.dark;
      },
      onchange: null,
      addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
      addListener: (listener: () => void) => listeners.add(listener),
      removeListener: (listener: () => void) => listeners.delete(listener),
      dispatchEvent: () => true,
    } as unknown as MediaQueryList;
  }

  setDark(dark: boolean): void {
    this.dark = dark;
    for (const listener of this.listeners) listener();
  }

  reset(): void {
    this.dark = false;
    this.listeners.clear();
  }
}

export const fakeSystem = new FakeSystem();

/** A promise with its settle functions, to control when a call answers. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Scripts a streaming command to hand its channel to the test and to settle
 * only when the test says so. */
export function controlledStream<E = unknown>(cmd: string) {
  const settle = deferred<null>();
  let emit: (event: E) => void = () => {};
  fakeBridge.on(cmd, (args) => {
    emit = (event) => channelOf<E>({ cmd, args }).onmessage(event);
    return settle.promise;
  });
  return { settle, emit: (event: E) => emit(event) };
}
