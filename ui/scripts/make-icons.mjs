// Draws the raster page icons (PNG and ICO) from the same simple geometry as
// brand/icons/favicon.svg: a teal rounded square holding a white speech bubble.
// Run with `node scripts/make-icons.mjs`; the output is committed under public/.
import { deflateSync } from "node:zlib";
import { writeFileSync } from "node:fs";

const TEAL_TOP = [0x14, 0xb8, 0xa6];
const TEAL_BOTTOM = [0x07, 0x5c, 0x61];

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// Coverage of one point (in units of the 1024 design grid).
function inRoundedRect(x, y, x0, y0, x1, y1, r) {
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= x0 && x <= x1 && y >= y0 && y <= y1;
}
function inBubble(x, y) {
  if (inRoundedRect(x, y, 232, 272, 792, 672, 120)) return true;
  // tail at the lower start corner
  return y >= 640 && y <= 800 && x >= 300 && x <= 460 && x - 300 <= (800 - y) * 1.0;
}
function inDot(x, y, cx) {
  return (x - cx) ** 2 + (y - 472) ** 2 <= 44 * 44;
}

function render(size) {
  const ss = 4;
  const rows = [];
  for (let py = 0; py < size; py++) {
    const row = [0];
    for (let px = 0; px < size; px++) {
      let bg = 0, white = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const x = ((px + (sx + 0.5) / ss) / size) * 1024;
          const y = ((py + (sy + 0.5) / ss) / size) * 1024;
          if (!inRoundedRect(x, y, 0, 0, 1024, 1024, 224)) continue;
          bg++;
          const dots = inDot(x, y, 372) || inDot(x, y, 512) || inDot(x, y, 652);
          if (inBubble(x, y) && !dots) white++;
        }
      }
      const n = ss * ss;
      const t = py / Math.max(1, size - 1);
      const teal = TEAL_TOP.map((c, i) => Math.round(c + (TEAL_BOTTOM[i] - c) * t));
      const w = bg ? white / bg : 0;
      const rgb = teal.map((c) => Math.round(c + (255 - c) * w));
      row.push(...rgb, Math.round((bg / n) * 255));
    }
    rows.push(Buffer.from(row));
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function ico(images) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = 6 + 16 * images.length;
  const entries = images.map(({ size, png }) => {
    const e = Buffer.alloc(16);
    e[0] = size;
    e[1] = size;
    e.writeUInt16LE(1, 4); // planes
    e.writeUInt16LE(32, 6); // bits per pixel
    e.writeUInt32LE(png.length, 8);
    e.writeUInt32LE(offset, 12);
    offset += png.length;
    return e;
  });
  return Buffer.concat([header, ...entries, ...images.map((i) => i.png)]);
}

const out = new URL("../public/", import.meta.url);
const pngs = {};
for (const size of [16, 32, 48, 180, 192]) pngs[size] = render(size);
for (const size of [16, 32, 48, 192]) writeFileSync(new URL(`brand/icons/favicon-${size}.png`, out), pngs[size]);
writeFileSync(new URL("brand/icons/apple-touch-icon.png", out), pngs[180]);
const icon = ico([16, 32, 48].map((size) => ({ size, png: pngs[size] })));
writeFileSync(new URL("brand/icons/favicon.ico", out), icon);
writeFileSync(new URL("favicon.ico", out), icon);
