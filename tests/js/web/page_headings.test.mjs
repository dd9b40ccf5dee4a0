// The page's headings and icon against a real kiv server on its own index:
// a heading goes with the last item under it and comes back with Undo; text
// matches show their tags like every other row; /favicon.ico is an icon,
// and the web-app manifest names the launcher's icon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startKiv, startBrowser, openPage, apiCalls, rows, rowAction, waitCounter } from './harness.mjs';

const SRC = process.env.KIV_SOURCE_DIR || join(import.meta.dirname, '../../..');

let kiv, browser;
before(async () => { kiv = await startKiv(); browser = await startBrowser(); });
after(async () => { if (browser) await browser.close(); if (kiv) await kiv.stop(); });

const shownHeadings = (page) => page.$$eval('#list .heading', (hs) => hs.filter((h) => h.offsetParent !== null).map((h) => h.textContent));

async function search(page, text) {
  await page.fill('#q', text);
  await page.press('#q', 'Enter');
  await page.waitForFunction(() => /result/.test(document.getElementById('counter').textContent));
}

test('deleting the last item under a heading removes the heading; Undo brings it back', async () => {
  kiv.cli(['-v', 'pay the rent', 'due:2020-01-01', 'home']);
  kiv.cli(['-v', 'water the plants', 'home']);
  const { context, page, seen } = await openPage(browser, kiv);
  await page.locator('#list .heading', { hasText: 'Due' }).waitFor();
  const headings = await shownHeadings(page);
  assert.equal(headings.length, 2, headings.join(', '));   // Due, then today
  const today = headings[1];
  assert.match(today, /^\d\d [A-Z][a-z]{2} \d{4}$/);

  // One of today's two records goes: today's heading stays.
  await rowAction(page, 'water the plants', 'delete');
  await page.locator('#toast', { hasText: 'Deleted' }).waitFor();
  assert.deepEqual(await shownHeadings(page), ['Due', today]);

  // The due record is the last under both headings: both go with it.
  await rowAction(page, 'pay the rent', 'delete');   // commits the first delete
  await page.locator('#toast', { hasText: 'Deleted' }).waitFor();
  assert.deepEqual((await rows(page)).map((r) => r.value), []);
  assert.deepEqual(await shownHeadings(page), []);
  await page.locator('#toastUndo').click();
  assert.deepEqual(await shownHeadings(page), ['Due', today]);
  assert.deepEqual((await rows(page)).map((r) => r.value), ['pay the rent', 'pay the rent']);

  // Committed (by a view change and back), the list starts empty.
  await rowAction(page, 'pay the rent', 'delete');
  const sent = page.waitForResponse((r) => r.url().includes('/api/del?'));
  await page.locator('#nav button', { hasText: 'Tags' }).click();
  await sent;
  assert.equal(apiCalls(seen).filter((c) => c.startsWith('POST /api/del?id=')).length, 2, apiCalls(seen).join('\n'));
  await page.locator('#nav button', { hasText: 'Recent' }).click();
  await page.locator('#list .empty', { hasText: 'Nothing saved yet' }).waitFor();
  assert.deepEqual(await shownHeadings(page), []);
  await context.close();
});

test('rows found in the text show their tags, or (no tags)', async () => {
  kiv.cli(['-v', 'remember the oatmilk', 'shopping', 'Weekly']);
  kiv.cli(['-v', 'oatmilk latte recipe']);
  kiv.cli(['-v', 'a carton', 'oatmilk']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall' });
  await search(page, 'oatmilk');
  await waitCounter(page, /^1 result \+ 2 in the text$/);
  assert.deepEqual(await shownHeadings(page), ['Found in the text']);
  assert.deepEqual((await rows(page)).map((r) => [r.value, r.meta]), [
    ['a carton', 'oatmilk'],
    ['remember the oatmilk', 'shopping weekly'],
    ['oatmilk latte recipe', '(no tags)'],
  ]);
  assert.ok(apiCalls(seen).some((c) => c.startsWith('GET /api/find?') && c.includes('meta=1')), apiCalls(seen).join('\n'));
  await context.close();
});

test('the page has an icon: /favicon.ico is an image, never a 404', async () => {
  const { context, page, seen } = await openPage(browser, kiv);
  const res = await page.goto(kiv.url + 'favicon.ico');
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'image/x-icon');
  const body = await res.body();
  assert.deepEqual([...body.subarray(0, 4)], [0, 0, 1, 0]);   // an icon directory
  // The browser decodes it as an image on the page's own origin.
  await page.goto(kiv.url);
  const size = await page.evaluate(() => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
    img.onerror = () => resolve(null);
    img.src = '/favicon.ico';
  }));
  assert.deepEqual(size, [32, 32]);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('a phone can add the page to its home screen: the manifest and the icons it names are served', async () => {
  const { context, page, seen } = await openPage(browser, kiv);
  await page.waitForFunction(() => /item/.test(document.getElementById('counter').textContent));
  const links = await page.$$eval('link[rel=icon], link[rel=apple-touch-icon], link[rel=manifest]', (ls) => ls.map((l) => [l.rel, l.href]));
  assert.deepEqual(links.map((l) => l[0]), ['icon', 'apple-touch-icon', 'manifest']);
  const fetchIt = (url) => page.evaluate(async (u) => {
    const r = await fetch(u);
    return { status: r.status, type: r.headers.get('content-type'), bytes: [...new Uint8Array(await r.arrayBuffer())] };
  }, url);
  const manifestUrl = links[2][1];
  const m = await fetchIt(manifestUrl);
  assert.equal(m.status, 200);
  assert.equal(m.type, 'application/manifest+json');
  const manifest = JSON.parse(Buffer.from(m.bytes).toString('utf8'));
  assert.equal(manifest.name, 'KIV');
  assert.equal(manifest.display, 'standalone');
  assert.equal(manifest.theme_color, '#4f5b92');
  assert.equal(new URL(manifest.start_url, manifestUrl).href, kiv.url);
  // Each icon is the launcher's, at the size the manifest gives.
  const svg = readFileSync(join(SRC, 'launcher/icons/kiv.svg'));
  const icons = [...manifest.icons, { src: links[0][1], type: 'image/svg+xml', sizes: 'any' }, { src: links[1][1], type: 'image/png', sizes: '192x192' }];
  for (const icon of icons) {
    const url = new URL(icon.src, manifestUrl).href;
    assert.ok(url.startsWith(kiv.url), url);
    const r = await fetchIt(url);
    assert.equal(r.status, 200, url);
    assert.equal(r.type, icon.type, url);
    const body = Buffer.from(r.bytes);
    if (icon.type === 'image/svg+xml') assert.ok(body.equals(svg), 'the launcher\'s own icon');
    else assert.equal(body.readUInt32BE(16) + 'x' + body.readUInt32BE(20), icon.sizes, url);   // PNG width, height
    const drawn = await page.evaluate((u) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth > 0);
      img.onerror = () => resolve(false);
      img.src = u;
    }), url);
    assert.ok(drawn, 'the browser draws ' + url);
  }
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.csp, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  await context.close();
});
