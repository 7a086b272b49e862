// Animation frames that a test draws when it chooses: the page hands
// streamed text to the store once per frame, and a test says when that
// frame comes.
let callbacks = new Map<number, FrameRequestCallback>();
let nextId = 1;

export function installFrames(): void {
  window.requestAnimationFrame = (callback) => {
    callbacks.set(nextId, callback);
    return nextId++;
  };
  window.cancelAnimationFrame = (id) => {
    callbacks.delete(id);
  };
}

/** Runs the callbacks waiting for the next frame. */
export function nextFrame(): void {
  const due = callbacks;
  callbacks = new Map();
  for (const callback of due.values()) callback(performance.now());
}

/** The number of callbacks waiting for the next frame. */
export const framesWaiting = () => callbacks.size;

export function resetFrames(): void {
  callbacks = new Map();
}
