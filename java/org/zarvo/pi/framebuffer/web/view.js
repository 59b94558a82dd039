// The panel's view: the stream's rectangles of 5-6-5 words drawn on a canvas of the device's
// size, and, where the view takes touches, the pointer sent back as the finger.
"use strict";
(function () {
  const canvas = document.getElementById("panel");
  const context = canvas.getContext("2d");
  const width = canvas.width;
  const height = canvas.height;
  const state = document.getElementById("state");
  const rate = document.getElementById("rate");
  // What a test reads: the update count of the newest rectangle drawn, and the messages taken.
  const shown = { updates: -1, messages: 0, bytes: 0, touches: 0, sent: 0 };
  window.piframebuffer = shown;

  // One canvas pixel per device pixel; the page scales it to fit, by whole steps where it grows.
  function fit() {
    const room = canvas.parentElement.getBoundingClientRect();
    let scale = Math.min(room.width / width, room.height / height);
    if (scale >= 1) scale = Math.floor(scale);
    canvas.style.width = Math.max(1, Math.floor(width * scale)) + "px";
    canvas.style.height = Math.max(1, Math.floor(height * scale)) + "px";
  }
  window.addEventListener("resize", fit);
  fit();

  // Each channel's top bits repeated in its low ones, as the device's dummy window shows them.
  function draw(x, y, w, h, words) {
    const image = context.createImageData(w, h);
    const rgba = image.data;
    for (let i = 0, j = 0; i < words.length; i += 2, j += 4) {
      const v = words[i] | words[i + 1] << 8;
      const r = v >>> 11, g = v >>> 5 & 0x3f, b = v & 0x1f;
      rgba[j] = r << 3 | r >>> 2;
      rgba[j + 1] = g << 2 | g >>> 4;
      rgba[j + 2] = b << 3 | b >>> 2;
      rgba[j + 3] = 255;
    }
    context.putImageData(image, x, y);
  }

  async function inflate(bytes) {
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  const counts = [];
  function counted(updates) {
    const now = performance.now();
    counts.push([now, updates]);
    while (counts.length > 2 && now - counts[0][0] > 2000) counts.shift();
    const first = counts[0];
    const seconds = (now - first[0]) / 1000;
    if (seconds > 0.5) rate.textContent = Math.round((updates - first[1]) / seconds);
  }

  async function take(message) {
    const view = new DataView(message.buffer, message.byteOffset, message.byteLength);
    const kind = view.getUint8(0);
    const updates = view.getUint32(1);
    if (kind === 1) {
      const x = view.getUint16(5), y = view.getUint16(7), w = view.getUint16(9), h = view.getUint16(11);
      const words = await inflate(message.subarray(13));
      if (words.length !== 2 * w * h) throw new Error("a rectangle of the wrong size");
      draw(x, y, w, h, words);
      shown.updates = updates;
      window.dispatchEvent(new CustomEvent("piframebuffer-shown", { detail: updates }));
    }
    shown.messages++;
    counted(updates);
  }

  async function watch() {
    const response = await fetch("stream", { cache: "no-store" });
    if (!response.ok) {
      state.textContent = (await response.text()).trim();
      return false;
    }
    state.textContent = "";
    const reader = response.body.getReader();
    let held = new Uint8Array(0);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return true;
      shown.bytes += value.length;
      const joined = new Uint8Array(held.length + value.length);
      joined.set(held);
      joined.set(value, held.length);
      let at = 0;
      while (joined.length - at >= 4) {
        const length = new DataView(joined.buffer, at, 4).getUint32(0);
        if (joined.length - at - 4 < length) break;
        await take(joined.subarray(at + 4, at + 4 + length));
        at += 4 + length;
      }
      held = joined.slice(at);
    }
  }

  async function watchAgain() {
    for (;;) {
      let again = true;
      try {
        again = await watch();
      } catch (e) {
        // the program ended, or the connection broke
      }
      state.textContent = again ? "disconnected: trying again" : state.textContent;
      if (!again) return;
      await new Promise((done) => setTimeout(done, 2000));
    }
  }
  watchAgain();

  if (canvas.dataset.touch !== "true") return;

  // The pointer as one finger, in device pixels; sent in order, one request at a time.
  let queued = [];
  let sending = false;
  async function send() {
    if (sending || queued.length === 0) return;
    sending = true;
    const body = queued.join("\n") + "\n";
    shown.touches += queued.length;
    queued = [];
    try {
      const answer = await fetch("input", { method: "POST", body: body, headers: { "Content-Type": "text/plain" } });
      if (answer.ok) shown.sent++;
    } catch (e) {
      // the program ended: the touches go nowhere
    }
    sending = false;
    send();
  }
  function at(event) {
    const box = canvas.getBoundingClientRect();
    const x = Math.floor((event.clientX - box.left) * width / box.width);
    const y = Math.floor((event.clientY - box.top) * height / box.height);
    return Math.min(width - 1, Math.max(0, x)) + " " + Math.min(height - 1, Math.max(0, y));
  }
  let down = null;
  canvas.addEventListener("pointerdown", (event) => {
    if (down !== null || event.button !== 0) return;
    down = event.pointerId;
    canvas.setPointerCapture(event.pointerId);
    queued.push("down " + at(event));
    send();
    event.preventDefault();
  });
  canvas.addEventListener("pointermove", (event) => {
    if (event.pointerId !== down) return;
    queued.push("move " + at(event));
    send();
  });
  function up(event) {
    if (event.pointerId !== down) return;
    down = null;
    queued.push("up " + at(event));
    send();
  }
  canvas.addEventListener("pointerup", up);
  canvas.addEventListener("pointercancel", up);
})();
