// The build step that turns web/page/ into the one embedded document: it
// inlines the style sheet and the script, refuses parts that would break out
// of their inline block, and leaves no reference to an outside file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SRC = process.env.KIV_SOURCE_DIR || join(import.meta.dirname, '..', '..', '..');
const SCRIPT = join(SRC, 'web', 'page', 'embed.cmake');

function embed(files) {
  const dir = mkdtempSync(join(tmpdir(), 'kiv-embed-'));
  try {
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    const r = spawnSync('cmake', ['-DPAGE_DIR=' + dir, '-DHTML=' + join(dir, 'out.html'), '-DOUTPUT=' + join(dir, 'out.cpp'), '-P', SCRIPT], { encoding: 'utf8' });
    if (r.status !== 0) return { ok: false, err: r.stderr };
    return { ok: true, html: readFileSync(join(dir, 'out.html'), 'utf8'), cpp: readFileSync(join(dir, 'out.cpp'), 'utf8') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const page = '<!doctype html>\n<head>\n<link rel="stylesheet" href="style.css">\n</head>\n<body><a href="#top">top</a>\n<script src="app.js"></script>\n</body>\n';

test('the parts are inlined and the bytes are counted exactly', () => {
  const css = 'a { color: red; } /* ; and \\ and "quotes" */\n';
  const js = "const s = 'a;b\\\\c ${x} é';\nif (1 < 2) console.log(s);\n";
  const r = embed({ 'index.html': page, 'style.css': css, 'app.js': js });
  assert.ok(r.ok, r.err);
  assert.equal(r.html, page.replace('<link rel="stylesheet" href="style.css">', '<style>\n' + css + '</style>')
    .replace('<script src="app.js"></script>', '<script>\n' + js + '</script>'));
  const len = Buffer.byteLength(r.html);
  assert.match(r.cpp, new RegExp('const size_t kiv_page_html_len = ' + len + ';'));
  assert.equal((r.cpp.match(/'\\x[0-9a-f]{2}',/g) || []).length, len);
});

test('a part that would close its inline block early stops the build', () => {
  const cases = [
    { 'app.js': "const t = '</script><img src=x>';\n", 'style.css': '' },
    { 'app.js': "const t = '</SCRIPT >';\n", 'style.css': '' },
    { 'app.js': "const t = '<!--';\n", 'style.css': '' },
    { 'app.js': '', 'style.css': 'a::after { content: "</style>"; }\n' },
  ];
  for (const c of cases) {
    const r = embed({ 'index.html': page, ...c });
    assert.equal(r.ok, false, JSON.stringify(c));
  }
});

test('a page that still names an outside file stops the build; the served icons and manifest may be named', () => {
  for (const extra of ['<img src="logo.png">', '<link rel="icon" href="other.png">', '<link rel="manifest" href="https://203.0.113.4/m.json">',
    '<link rel="stylesheet" href="icon.svg">']) {
    const r = embed({ 'index.html': page.replace('</body>', extra + '</body>'), 'style.css': '', 'app.js': '' });
    assert.equal(r.ok, false, extra);
    assert.match(r.err, /still refers to a file/);
  }
  const links = '<link rel="icon" href="icon.svg" type="image/svg+xml">\n<link rel="apple-touch-icon" href="icon-192.png">\n<link rel="manifest" href="manifest.webmanifest">\n';
  const r = embed({ 'index.html': page.replace('</head>', links + '</head>'), 'style.css': '', 'app.js': '' });
  assert.ok(r.ok, r.err);
  assert.ok(r.html.includes(links));
});
