// The page's QR encoder on its own: every module of versions 1 to 5 against
// a reference encoder given the same version, level and mask (Debian's
// python3-segno), and a real decoder (zbarimg) reading what it drew.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import vm from 'node:vm';

const SRC = join(process.env.KIV_SOURCE_DIR || join(import.meta.dirname, '../../..'), 'web/page/qr.js');
const kivQr = vm.runInNewContext(readFileSync(SRC, 'utf8') + '\nkivQr', { TextEncoder });

function have(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return r.status === 0;
}
const PY = '/usr/bin/python3';
const hasSegno = have(PY, ['-c', 'import segno']);
const hasZbar = have('zbarimg', ['--version']);

const matrixOf = (code) => Array.from({ length: code.size }, (_, r) =>
  Array.from({ length: code.size }, (_, c) => (code.dark(r, c) ? '1' : '0')).join(''));

// The reference: the same text, byte mode, level L, mask 0, this version.
// Debian's segno 1.4 adds a whole byte of padding bits when the stream
// already ends on a codeword boundary (the standard adds them only to reach
// one), which in byte mode is after every full terminator; the script keeps
// its padding to what the standard says before asking it.
function segnoMatrix(text, version) {
  const script = 'import sys, segno\nfrom segno import encoder\n' +
    'pad = encoder.write_padding_bits\n' +
    'encoder.write_padding_bits = lambda b, v, n: pad(b, v, n) if n % 8 else None\n' +
    't = sys.stdin.buffer.read().decode("utf-8")\n' +
    'q = segno.make(t, version=int(sys.argv[1]), error="l", mode="byte", mask=0, boost_error=False, micro=False)\n' +
    'print("\\n".join("".join("1" if m else "0" for m in row) for row in q.matrix))\n';
  const r = spawnSync(PY, ['-c', script, String(version)], { input: text, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim().split('\n');
}

// The texts that need each version: its byte capacity, and one more than
// the version below it holds.
const CAP = [0, 17, 32, 53, 78, 106];
const link = (n) => {
  const base = 'kiv://sync?host=192.168.1.20%3A8766&token=0123456789abcdef0123456789abcdef';
  return (base + 'x'.repeat(200)).slice(0, n);
};
const cases = [];
for (let v = 1; v <= 5; v++) {
  cases.push([v, link(CAP[v - 1] + 1)], [v, link(CAP[v])]);
}
cases.push([5, 'kiv://tag?host=10.0.0.7%3A8766&token=00112233445566778899aabbccddeeff&tag=caf%C3%A9']);
cases.push([1, 'Grüße 東京']);   // multi-byte UTF-8 counts in bytes

test('the smallest version that holds the text is chosen', () => {
  for (const [v, text] of cases) {
    const code = kivQr.encode(text);
    assert.ok(code, text);
    assert.equal(code.version, v, text);
    assert.equal(code.size, 17 + 4 * v);
  }
  assert.equal(kivQr.encode(link(107)), null);
  assert.equal(kivQr.encode(''.padEnd(300, 'k')), null);
});

test('every module matches the reference encoder', { skip: !hasSegno && 'python3-segno is not installed (scripts/setup installs it)' }, () => {
  for (const [v, text] of cases) {
    assert.deepEqual(matrixOf(kivQr.encode(text)), segnoMatrix(text, v), 'version ' + v + ': ' + text);
  }
});

test('a real decoder reads the link back', { skip: !hasZbar && 'zbarimg is not installed (scripts/setup installs it)' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'kiv-qr-'));
  try {
    for (const [, text] of cases) {
      const code = kivQr.encode(text);
      // A greyscale image as the page draws it: 6 px per module, a quiet
      // zone of 4 modules, black on white.
      const px = (code.size + 8) * 6;
      const img = Buffer.alloc(px * px, 255);
      for (let y = 0; y < px; y++) {
        for (let x = 0; x < px; x++) {
          const r = Math.floor(y / 6) - 4, c = Math.floor(x / 6) - 4;
          if (r >= 0 && c >= 0 && r < code.size && c < code.size && code.dark(r, c)) img[y * px + x] = 0;
        }
      }
      const file = join(dir, 'code.pgm');
      writeFileSync(file, Buffer.concat([Buffer.from('P5\n' + px + ' ' + px + '\n255\n'), img]));
      const r = spawnSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file], { encoding: 'buffer' });
      assert.equal(r.status, 0, String(r.stderr));
      assert.equal(r.stdout.toString('utf8').replace(/\n$/, ''), text);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
