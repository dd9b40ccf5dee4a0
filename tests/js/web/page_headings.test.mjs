// The page's headings and icon against a real kiv server on its own index:
// a heading goes with the last item under it and comes back with Undo; text
// matches show their tags like every other row; /favicon.ico is an icon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startKiv, startBrowser, openPage, apiCalls, rows, rowAction, waitCounter } from './harness.mjs';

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
