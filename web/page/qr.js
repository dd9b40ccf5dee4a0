// The QR code of a sync link, drawn by the page itself (no outside code):
// byte mode, error correction level L, the smallest of versions 1 to 5 that
// holds the text, always mask pattern 0. Versions 1 to 5 at level L have a
// single Reed-Solomon block and no version information, which keeps this
// small. kivQr.encode(text) gives {version, size, dark(row, col)} or null
// when the text does not fit; kivQr.draw(canvas, code) paints it.
'use strict';

const kivQr = (() => {
  // Data and error correction codewords of versions 1 to 5 at level L.
  const DATA = [0, 19, 34, 55, 80, 108];
  const ECC = [0, 7, 10, 15, 20, 26];
  // The one alignment pattern's centre (row and column) for versions 2 to 5.
  const ALIGN = [0, 0, 18, 22, 26, 30];
  // Level L with mask 0, its BCH bits and the standard mask already applied.
  const FORMAT = 0x77c4;
  const MODULE_PX = 6;
  const QUIET = 4;

  // GF(256) with the field polynomial x^8+x^4+x^3+x^2+1 (285).
  const EXP = new Uint8Array(512);
  const LOG = new Uint8Array(256);
  for (let i = 0, x = 1; i < 255; i++) {
    EXP[i] = x;
    LOG[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 285;
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
  const mul = (a, b) => (a && b ? EXP[LOG[a] + LOG[b]] : 0);

  // The generator polynomial of degree n, highest coefficient first
  // (implied 1 dropped): the product of (x - a^i) for i below n.
  function generator(n) {
    let g = [1];
    for (let i = 0; i < n; i++) {
      const next = new Array(g.length + 1).fill(0);
      for (let j = 0; j < g.length; j++) {
        next[j] ^= g[j];
        next[j + 1] ^= mul(g[j], EXP[i]);
      }
      g = next;
    }
    return g.slice(1);
  }
  // The n error correction codewords of DATA.
  function eccOf(data, n) {
    const g = generator(n);
    const rem = new Array(n).fill(0);
    for (const d of data) {
      const f = d ^ rem.shift();
      rem.push(0);
      for (let i = 0; i < n; i++) rem[i] ^= mul(g[i], f);
    }
    return rem;
  }

  // The data codewords of BYTES for VERSION: mode 0100, an 8-bit count,
  // the bytes, a terminator of up to four zero bits, zero bits to a whole
  // byte, then the pad codewords 236 and 17 by turns.
  function codewords(bytes, version) {
    const bits = [];
    const put = (v, n) => { for (let i = n - 1; i >= 0; i--) bits.push((v >>> i) & 1); };
    put(4, 4);
    put(bytes.length, 8);
    for (const b of bytes) put(b, 8);
    const cap = DATA[version] * 8;
    put(0, Math.min(4, cap - bits.length));
    while (bits.length % 8) bits.push(0);
    const out = [];
    for (let i = 0; i < bits.length; i += 8) {
      let v = 0;
      for (let j = 0; j < 8; j++) v = (v << 1) | bits[i + j];
      out.push(v);
    }
    for (let pad = 236; out.length < DATA[version]; pad ^= 236 ^ 17) out.push(pad);
    return out;
  }

  function encode(text) {
    const bytes = new TextEncoder().encode(text);
    let version = 1;
    // Mode and count take 12 bits: the rest of the data codewords hold bytes.
    while (version <= 5 && bytes.length > DATA[version] - 2) version++;
    if (version > 5) return null;
    const size = 17 + 4 * version;
    const dark = Array.from({ length: size }, () => new Array(size).fill(false));
    const fixed = Array.from({ length: size }, () => new Array(size).fill(false));
    const set = (r, c, on) => { dark[r][c] = on; fixed[r][c] = true; };

    // Finder patterns with their separators.
    for (const [r0, c0] of [[0, 0], [0, size - 7], [size - 7, 0]]) {
      for (let dr = -1; dr <= 7; dr++) {
        for (let dc = -1; dc <= 7; dc++) {
          const r = r0 + dr, c = c0 + dc;
          if (r < 0 || c < 0 || r >= size || c >= size) continue;
          const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
          set(r, c, ring !== 2 && ring !== 4);
        }
      }
    }
    // Timing patterns.
    for (let i = 8; i < size - 8; i++) {
      set(6, i, i % 2 === 0);
      set(i, 6, i % 2 === 0);
    }
    // The alignment pattern.
    if (version >= 2) {
      const a = ALIGN[version];
      for (let dr = -2; dr <= 2; dr++) {
        for (let dc = -2; dc <= 2; dc++) set(a + dr, a + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
      }
    }
    // Format information, both copies (bit 0 is the lowest), and the dark
    // module beside the lower-left finder.
    const fbit = (i) => ((FORMAT >>> i) & 1) === 1;
    for (let i = 0; i <= 5; i++) set(i, 8, fbit(i));
    set(7, 8, fbit(6));
    set(8, 8, fbit(7));
    set(8, 7, fbit(8));
    for (let i = 9; i < 15; i++) set(8, 14 - i, fbit(i));
    for (let i = 0; i < 8; i++) set(8, size - 1 - i, fbit(i));
    for (let i = 8; i < 15; i++) set(size - 15 + i, 8, fbit(i));
    set(size - 8, 8, true);

    // Data and error correction codewords in the zigzag order: two-column
    // strips from the right, upwards and downwards by turns, skipping the
    // vertical timing column; mask 0 darkens where row + column is even.
    const data = codewords(bytes, version);
    const all = data.concat(eccOf(data, ECC[version]));
    let bit = 0;
    const total = all.length * 8;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      const upward = ((size - 1 - right) >> 1) % 2 === 0;
      for (let k = 0; k < size; k++) {
        const r = upward ? size - 1 - k : k;
        for (let j = 0; j < 2; j++) {
          const c = right - j;
          if (fixed[r][c]) continue;
          let on = false;
          if (bit < total) on = ((all[bit >> 3] >>> (7 - (bit & 7))) & 1) === 1;
          bit++;
          dark[r][c] = on !== ((r + c) % 2 === 0);
        }
      }
    }
    return { version, size, dark: (r, c) => dark[r][c] };
  }

  // Black modules on white, 6 px each, inside a quiet zone of 4 modules.
  function draw(canvas, code) {
    const px = (code.size + 2 * QUIET) * MODULE_PX;
    canvas.width = px;
    canvas.height = px;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, px, px);
    g.fillStyle = '#000';
    for (let r = 0; r < code.size; r++) {
      for (let c = 0; c < code.size; c++) {
        if (code.dark(r, c)) g.fillRect((c + QUIET) * MODULE_PX, (r + QUIET) * MODULE_PX, MODULE_PX, MODULE_PX);
      }
    }
  }

  return { encode, draw };
})();
