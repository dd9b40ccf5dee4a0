// Shared parts of the page's browser tests: a real kiv server on a free
// loopback port with its own HOME and index directory, the command line on
// the same index, and a headless chromium whose every request, dialog,
// console error and content-security-policy report is recorded.
import { before, after } from 'node:test';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

const KIV = process.env.KIV_BINARY;
// How long any one wait of a page test may last: what it waits for (an
// element, an answer, the server's start) usually comes within a second,
// but a machine running the whole suite on two cores can hold a browser
// back for tens of seconds. A wait ends as soon as its condition holds, so
// a generous bound costs nothing when things go well.
export const PATIENCE_MS = 120000;
const BUILD = process.env.KIV_BUILD_DIR || join(tmpdir(), 'kiv-page-tests');
export const SHOTS = join(BUILD, 'screenshots');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts `kiv -f DIR --serve PORT` and resolves once it says it listens.
// Another process may take the port between the probe and the bind, so a
// bind failure is retried on a fresh port.
async function startServe(env, dir) {
  for (let attempt = 0; attempt < 8; attempt++) {
    const port = await freePort();
    const child = spawn(KIV, ['-f', dir, '--serve', String(port)], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    const up = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), PATIENCE_MS);
      child.stderr.on('data', (d) => {
        err += d;
        if (err.includes('kiv serve: http://127.0.0.1:')) { clearTimeout(timer); resolve(true); }
      });
      child.once('exit', () => { clearTimeout(timer); resolve(false); });
    });
    if (up) {
      // Everything the server says later is kept: a sanitizer report from
      // it must fail the tests.
      const log = { text: '' };
      child.stderr.on('data', (d) => { log.text += d; });
      return { child, port, log };
    }
    child.kill('SIGKILL');
    if (!err.includes('cannot bind')) throw new Error('kiv --serve did not start: ' + err);
  }
  throw new Error('no free port for kiv --serve');
}

export async function startKiv() {
  const root = mkdtempSync(join(tmpdir(), 'kiv-page-'));
  const home = join(root, 'home');
  const dir = join(root, 'idx');
  mkdirSync(home);
  const env = { ...process.env, HOME: home, KIV_NO_OPEN: '1' };
  delete env.KIV_WEB;
  delete env.KIV_TTY;
  const init = spawnSync(KIV, ['--init', '-f', dir], { env, encoding: 'utf8' });
  if (init.status !== 0) throw new Error('kiv --init failed: ' + init.stderr);
  const { child, port, log } = await startServe(env, dir);
  return {
    root, home, dir, port,
    url: 'http://127.0.0.1:' + port + '/',
    // Runs the command line on the same index; resolves {status, out, err}.
    cli(args, input) {
      const r = spawnSync(KIV, ['-f', dir, ...args], { env, input: input ?? '', encoding: 'utf8' });
      return { status: r.status, out: r.stdout, err: r.stderr };
    },
    // Stops the server and removes its directories. Throws when the server
    // died on its own or reported a sanitizer error.
    async stop() {
      const died = child.exitCode !== null || child.signalCode !== null;
      child.kill('SIGKILL');
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
      rmSync(root, { recursive: true, force: true });
      if (died) throw new Error('kiv --serve ended early: ' + log.text);
      if (/AddressSanitizer|ThreadSanitizer|runtime error:|LeakSanitizer/.test(log.text)) throw new Error('kiv --serve: ' + log.text);
    },
  };
}

export async function startBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Two servers on two libraries and one browser, made before a file's first
// test and stopped after its last; `use` receives them ({a, b, browser})
// once all three run. Each library starts with one link filed under
// 'reading' (A's from-a, B's from-b); A then makes the saves of moreOnA.
export function twoLibraries(use, moreOnA = []) {
  const libs = {};
  before(async () => {
    libs.a = await startKiv();
    libs.b = await startKiv();
    libs.browser = await startBrowser();
    libs.a.cli(['-v', 'https://a.example/from-a', 'reading']);
    for (const args of moreOnA) libs.a.cli(args);
    libs.b.cli(['-v', 'https://b.example/from-b', 'reading']);
    use(libs);
  });
  after(async () => {
    if (libs.browser) await libs.browser.close();
    if (libs.b) await libs.b.stop();
    if (libs.a) await libs.a.stop();
  });
}

// Resolves once pred() holds (asked every 50 ms), or after PATIENCE_MS;
// the caller's own assertion then says what did not come.
export async function eventually(pred) {
  for (const until = Date.now() + PATIENCE_MS; !pred() && Date.now() < until;) await new Promise((r) => setTimeout(r, 50));
}

// A page's console errors, less the refusals it answers in its own words
// (a 400 or 409 from the server still shows in the console).
export const pageErrors = (p) => p.seen.errors.filter((e) => !/the server responded with a status of (400|409)/.test(e));

// A fresh context and page on the server, recording what the page does that
// a test may want to forbid: requests, dialogs, errors, CSP reports. With
// opts.clock the page runs on a clock the test may move forward
// (page.clock.fastForward) past a wait of the page's own, such as the
// undo time; until then it runs as the real one.
export async function openPage(browser, kiv, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 800 },
    colorScheme: opts.colorScheme || 'light',
    permissions: ['clipboard-read', 'clipboard-write'],
    acceptDownloads: !!opts.acceptDownloads,
  });
  context.setDefaultTimeout(PATIENCE_MS);
  context.setDefaultNavigationTimeout(PATIENCE_MS);
  const page = await context.newPage();
  if (opts.clock) await page.clock.install();
  const seen = { requests: [], dialogs: [], errors: [], csp: [] };
  page.on('request', (r) => seen.requests.push({ method: r.method(), url: r.url(), body: r.postData() }));
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') seen.errors.push(m.text());
    if (/Content Security Policy/i.test(m.text())) seen.csp.push(m.text());
  });
  page.on('dialog', async (d) => {
    seen.dialogs.push({ type: d.type(), message: d.message() });
    const answer = opts.onDialog ? opts.onDialog(d) : undefined;
    if (answer === false) await d.dismiss(); else await d.accept();
  });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  await page.goto(kiv.url + (opts.hash || ''));
  return { context, page, seen };
}

// The requests to the API since index FROM, as "METHOD /api/path?query".
export function apiCalls(seen, from = 0) {
  return seen.requests.slice(from).map((r) => {
    const u = new URL(r.url);
    return r.method + ' ' + u.pathname + u.search;
  }).filter((s) => s.includes(' /api/'));
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + '.png'), fullPage: false });
}

// Every request the page made went to the server on 127.0.0.1 (the page
// may also ask for its own icon there); nothing reached for another host.
export function onlyLoopback(seen, kiv) {
  const origin = 'http://127.0.0.1:' + kiv.port;
  return seen.requests.filter((r) => new URL(r.url).origin !== origin).map((r) => r.url);
}

// The visible rows of the list, as {value, meta} texts.
export async function rows(page) {
  return page.$$eval('#list .row:not([hidden])', (rs) => rs.filter((r) => r.offsetParent !== null).map((r) => ({
    id: +r.dataset.id,
    value: (r.querySelector('.val') || r).textContent,
    meta: (r.querySelector('.meta') || { textContent: '' }).textContent,
  })));
}

// Opens the actions menu of the row showing TEXT and picks LABEL.
export async function rowAction(page, text, label) {
  const row = page.locator('#list .row', { hasText: text }).first();
  await row.locator('button.act').click();
  await page.locator('#menu button', { hasText: label }).first().click();
}

export async function goView(page, name) {
  await page.locator('#nav button', { hasText: name }).click();
}

export async function waitCounter(page, pattern) {
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('counter').textContent), pattern.source);
}

// Opens the add sheet from whichever Add button shows: the floating one, or
// the one in an empty list's card (the floating one hides then).
export async function openAdd(page) {
  await page.waitForFunction(() => !/Loading/.test(document.getElementById('list').textContent));
  await page.locator('#fab:not([hidden]), #list .empty button.primary').first().click();
  await page.locator('.sheet textarea').waitFor();
}

// Fails when an element is wider than the window or two visible controls
// overlap within the header, the list or a sheet.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const W = document.documentElement.clientWidth;
    // A missing piece of text shows up as a stray word.
    const stray = /\b(null|undefined|NaN)\b|\[object /.exec(document.body.innerText);
    if (stray) out.push('stray text: ' + stray[0]);
    if (document.documentElement.scrollWidth > W + 1) out.push('page scrolls sideways: ' + document.documentElement.scrollWidth + ' > ' + W);
    const vis = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; };
    const ctl = [...document.querySelectorAll('header button, header input, .sheet button, .sheet input, .sheet textarea, #list .row button')].filter(vis);
    for (let i = 0; i < ctl.length; i++) {
      for (let j = i + 1; j < ctl.length; j++) {
        const a = ctl[i], b = ctl[j];
        if (a.contains(b) || b.contains(a)) continue;
        // The sticky header and a sheet lie over the list by design.
        const part = (e) => (e.closest('.sheet') ? 's' : e.closest('header') ? 'h' : 'l');
        if (part(a) !== part(b)) continue;
        const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();
        const ox = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        const oy = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (ox > 1 && oy > 1) out.push('overlap: ' + (a.id || a.textContent.trim().slice(0, 20)) + ' / ' + (b.id || b.textContent.trim().slice(0, 20)));
      }
    }
    // A hint inside an empty field shows whole.
    const ctx = document.createElement('canvas').getContext('2d');
    for (const e of [...document.querySelectorAll('input[placeholder], textarea[placeholder]')].filter(vis)) {
      if (e.value || e.tagName === 'TEXTAREA') continue;
      const ph = getComputedStyle(e, '::placeholder');
      const cs = getComputedStyle(e);
      ctx.font = ph.fontSize && ph.fontFamily ? ph.fontStyle + ' ' + ph.fontWeight + ' ' + ph.fontSize + ' ' + ph.fontFamily : cs.font;
      const room = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      if (ctx.measureText(e.placeholder).width > room + 0.5) out.push('clipped hint: ' + e.placeholder);
    }
    // Every control a finger can reach is at least 44 px high and wide,
    // counting the invisible hit area that chips draw around themselves;
    // a checkbox counts as its label.
    const reach = [...document.querySelectorAll('button, input, textarea')].filter(vis);
    for (const e of reach) {
      const t = e.type === 'checkbox' && e.closest('label') ? e.closest('label') : e;
      const r = t.getBoundingClientRect();
      let h = r.height, w = r.width;
      const b = getComputedStyle(t, '::before');
      if (b.content !== 'none' && b.position === 'absolute') {
        h -= (parseFloat(b.top) || 0) + (parseFloat(b.bottom) || 0);
        w -= (parseFloat(b.left) || 0) + (parseFloat(b.right) || 0);
      }
      if (h < 43.5 || w < 43.5) out.push('small target: ' + (e.id || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 20) || e.type) + ' ' + Math.round(w) + 'x' + Math.round(h));
    }
    return out;
  });
}

// Waits until no animation runs (a sheet sliding up), so that a screenshot
// and the layout checks see the resting state.
export async function settled(page) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
}
