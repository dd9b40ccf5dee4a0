// The page against a real kiv server: saving, finding, editing, deleting
// with undo, locked notes, documents and hostile stored values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startKiv, startBrowser, openPage, apiCalls, onlyLoopback, rows, rowAction, goView, waitCounter, openAdd } from './harness.mjs';

let kiv, browser;
before(async () => { kiv = await startKiv(); browser = await startBrowser(); });
after(async () => { if (browser) await browser.close(); if (kiv) await kiv.stop(); });

async function search(page, text) {
  await page.fill('#q', text);
  await page.press('#q', 'Enter');
  await page.waitForFunction(() => /result/.test(document.getElementById('counter').textContent));
}

test('add an item, then find it in Recent and by its tags', async () => {
  const { context, page, seen } = await openPage(browser, kiv);
  await openAdd(page);
  await page.fill('.sheet textarea', 'ring the plumber https://plumber.example/x');
  await page.fill('.sheet input[type=text]', 'home, Chores  ');
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  await page.locator('.sheet').waitFor({ state: 'detached' });
  const put = seen.requests.find((r) => r.url.includes('/api/put'));
  assert.equal(new URL(put.url).searchParams.get('keys'), 'home Chores');
  assert.equal(put.body, 'ring the plumber https://plumber.example/x');

  await page.locator('#list .row', { hasText: 'ring the plumber' }).waitFor();
  assert.equal(await page.locator('#nav button.active').textContent().then((t) => t.trim()), 'Recent');
  assert.equal(await page.locator('#nav button[aria-current=page]').textContent().then((t) => t.trim()), 'Recent');
  assert.equal(await page.locator('.sheet').count(), 0);
  const link = page.locator('#list .row a', { hasText: 'https://plumber.example/x' });
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await link.getAttribute('target'), '_blank');
  const recent = await rows(page);
  assert.match(recent[0].meta, /^\d\d:\d\d · home chores$/i);

  await search(page, 'chores');
  assert.deepEqual((await rows(page)).map((r) => r.value), ['ring the plumber https://plumber.example/x']);
  assert.equal(await page.textContent('#counter'), '1 result');

  // Saving the same text again merges into the stored record.
  await openAdd(page);
  await page.fill('.sheet textarea', 'ring the plumber https://plumber.example/x');
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  await page.locator('#note', { hasText: 'Already saved. Moved to today.' }).waitFor();
  assert.deepEqual(onlyLoopback(seen, kiv), []);
  await context.close();
});

test('the add sheet refuses what the server could not store', async () => {
  const { context, page, seen } = await openPage(browser, kiv);
  await openAdd(page);
  const save = page.locator('.sheet button', { hasText: 'Save' });
  const err = page.locator('.sheet .err');
  const cases = [
    { text: '   ', want: 'Type something first.' },
    { text: 'a\u0000b', want: "The text has a hidden character KIV can't store. Retype it and save again." },
    { text: 'x', tags: 'a'.repeat(256), want: 'One of your tags is too long (max 255 letters, fewer in other alphabets).' },
    { text: 'x', lock: ['', ''], want: 'Enter a password to lock it.' },
    { text: 'x', lock: ['one', 'two'], want: "The passwords don't match." },
    { text: '\u00e9'.repeat(3001), lock: ['pw', 'pw'], want: 'A locked note holds about 6000 letters, fewer in other alphabets. Split it, or save it without a password.' },
  ];
  for (const c of cases) {
    await page.fill('.sheet textarea', c.text);
    await page.fill('.sheet input[type=text]', c.tags || '');
    const lock = page.locator('.sheet input[type=checkbox]');
    if (c.lock) {
      if (!(await lock.isChecked())) await lock.check();
      const pw = page.locator('.sheet input.pw');
      await pw.nth(0).fill(c.lock[0]);
      await pw.nth(1).fill(c.lock[1]);
    } else if (await lock.isChecked()) await lock.uncheck();
    await save.click();
    assert.equal(await err.textContent(), c.want, JSON.stringify(c.text.slice(0, 10)));
  }
  assert.equal(apiCalls(seen).filter((c) => c.includes('/api/put')).length, 0);
  await context.close();
});

test('edit the tags and the text of an item', async () => {
  const id = kiv.cli(['-v', 'old text', 'alpha', 'beta']).out.trim();
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall' });
  await search(page, 'alpha');
  await rowAction(page, 'old text', 'edit');
  const sheet = page.locator('.sheet');
  await sheet.locator('.tagchip', { hasText: 'beta' }).waitFor();
  await sheet.locator('.tagchip', { hasText: 'beta' }).locator('button').click();
  await sheet.locator('input[type=text]').fill('gamma');
  await sheet.locator('input[type=text]').press('Enter');
  await sheet.locator('textarea').fill('new text');
  const from = seen.requests.length;
  await sheet.locator('button', { hasText: 'Save' }).click();
  await sheet.waitFor({ state: 'detached' });
  const calls = apiCalls(seen, from);
  assert.ok(calls.includes('POST /api/update?id=' + id + '&keys=-beta+gamma'), calls.join('\n'));
  const set = seen.requests.slice(from).find((r) => r.url.includes('/api/setvalue'));
  assert.equal(set.body, 'old text\nnew text');
  const got = kiv.cli(['gamma']);
  assert.equal(got.out, id + '|new text\n');
  assert.equal(kiv.cli(['beta']).status, 1);
  await context.close();
});

test('delete, then undo: nothing is sent; delete, then switch view: it is sent', async () => {
  kiv.cli(['-v', 'keep me', 'undo1']);
  kiv.cli(['-v', 'drop me', 'undo1']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall', clock: true });
  await search(page, 'undo1');
  await rowAction(page, 'keep me', 'delete');
  await page.locator('#toast', { hasText: 'Deleted' }).waitFor();
  assert.deepEqual((await rows(page)).map((r) => r.value), ['drop me']);
  await page.locator('#toastUndo').click();
  assert.deepEqual((await rows(page)).map((r) => r.value).sort(), ['drop me', 'keep me']);
  // Past the undo time: nothing may follow (a late delete of 'keep me'
  // would also show in the count of deletes below).
  await page.clock.fastForward(5600);
  assert.equal(apiCalls(seen).filter((c) => c.startsWith('POST /api/del')).length, 0);

  await rowAction(page, 'drop me', 'delete');
  const sent = page.waitForResponse((r) => r.url().includes('/api/del?'));
  await goView(page, 'Recent');
  await sent;
  assert.equal(apiCalls(seen).filter((c) => c.startsWith('POST /api/del?id=')).length, 1, apiCalls(seen).join('\n'));
  assert.equal(kiv.cli(['undo1']).out.trim().split('\n').length, 1);
  assert.match(kiv.cli(['undo1']).out, /keep me/);
  await context.close();
});

test('a locked note: a wrong password, then the right one, and no clear text stays behind', async () => {
  const { context, page, seen } = await openPage(browser, kiv);
  await openAdd(page);
  await page.fill('.sheet textarea', 'the safe code is 4711');
  await page.fill('.sheet input[type=text]', 'vault');
  await page.locator('.sheet input[type=checkbox]').check();
  await page.locator('.sheet input.pw').nth(0).fill('correct horse');
  await page.locator('.sheet input.pw').nth(1).fill('correct horse');
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  await page.locator('.sheet').waitFor({ state: 'detached' });
  const put = seen.requests.find((r) => r.url.includes('/api/put'));
  assert.equal(new URL(put.url).searchParams.get('enc'), '1');
  assert.ok(!(await page.content()).includes('4711'));
  assert.match(kiv.cli(['vault']).out, /\|kivc:/);

  await search(page, 'vault');
  const id = await page.locator('#list .row', { hasText: 'locked' }).getAttribute('data-id');
  const row = page.locator('#list .row[data-id="' + id + '"]');
  await row.locator('button', { hasText: 'Unlock' }).click();
  await row.locator('input[type=password]').fill('wrong');
  await row.locator('input[type=password]').press('Enter');
  await row.locator('.err', { hasText: 'Wrong password. Try again.' }).waitFor();
  assert.equal(await row.locator('input[type=password]').inputValue(), '');
  assert.ok(!(await page.content()).includes('4711'));
  await row.locator('input[type=password]').fill('correct horse');
  await row.locator('button', { hasText: 'Show' }).click();
  await row.locator('.val', { hasText: 'the safe code is 4711' }).first().waitFor();
  // Row actions never offer to copy a locked value.
  await row.locator('button.act').click();
  assert.deepEqual(await page.$$eval('#menu button', (bs) => bs.map((b) => b.textContent)), ['edit', '\u2715 delete']);
  await page.keyboard.press('Escape');

  await goView(page, 'Recent');
  await page.locator('#list .row', { hasText: 'locked' }).first().waitFor();
  const left = await page.evaluate(() => document.documentElement.outerHTML + JSON.stringify(localStorage) + JSON.stringify(sessionStorage)
    + [...document.querySelectorAll('input,textarea')].map((i) => i.value).join('|'));
  assert.ok(!left.includes('4711'), 'clear text left in the page');
  assert.ok(!left.includes('correct horse'), 'password left in the page');
  await context.close();
});

test('a document: saved from the add sheet, shown as its text, edited through the document route', async () => {
  const text = 'line one\nline two\nline three\n' + 'x'.repeat(3000);
  const { context, page, seen } = await openPage(browser, kiv);
  await openAdd(page);
  await page.fill('.sheet textarea', text);
  await page.fill('.sheet input[type=text]', 'docs');
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  await page.locator('.sheet').waitFor({ state: 'detached' });
  assert.equal(readdirSync(join(kiv.dir, 'blobs')).length, 1, 'saved as a document file');
  await search(page, 'docs');
  const row = page.locator('#list .row').first();
  await row.locator('pre.doc', { hasText: 'line two' }).waitFor();
  assert.ok(!(await row.textContent()).includes('kivdoc:'));
  assert.equal(await row.locator('.cloud').count(), 0);
  await rowAction(page, 'line one', 'edit');
  const area = page.locator('.sheet textarea');
  await area.waitFor();
  assert.equal(await area.inputValue(), text);
  assert.ok(apiCalls(seen).some((c) => c.startsWith('GET /api/doc?v=blobs%2F')));
  await area.fill('line one\nline 2\n');
  const from = seen.requests.length;
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  await page.locator('.sheet').waitFor({ state: 'detached' });
  const set = seen.requests.slice(from).find((r) => r.url.includes('/api/setvalue'));
  assert.match(set.body, /^blobs\/[^\n]+\nline one\nline 2\n$/);
  await page.locator('#list pre.doc', { hasText: 'line 2' }).waitFor();
  await context.close();
});

test('the cloud mark shows only on a path this machine does not have', async () => {
  const here = kiv.dir;
  const cases = [
    { value: here, gone: false },
    { value: here + '/nothing-in-here', gone: true },
    { value: 'file://' + here.split('/').map(encodeURIComponent).join('/'), gone: false },
    { value: 'file:///203.0.113.7/share/report.pdf', gone: true },
    { value: 'not a path at all', gone: false },
  ];
  for (const c of cases) assert.equal(kiv.cli(['-v', c.value, 'pathmark']).status, 0, c.value);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall' });
  await search(page, 'pathmark');
  // Every answer is in before the marks are read (a fetch is listed among
  // the resources once it has ended); the same path is asked once.
  await page.waitForFunction(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/exists?')).length === 3);
  for (const c of cases) {
    const row = page.locator('#list .row').filter({ has: page.locator('.val', { hasText: new RegExp('^' + c.value.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '( \u2601)?$') }) });
    assert.equal(await row.count(), 1, c.value);
    assert.equal(await row.locator('.cloud:not([hidden])').count(), c.gone ? 1 : 0, c.value);
  }
  const asked = apiCalls(seen).filter((x) => x.startsWith('GET /api/exists?')).map((x) => new URL('http://h' + x.slice(4)).searchParams.get('v'));
  assert.deepEqual(asked.sort(), [here, here + '/nothing-in-here', '/203.0.113.7/share/report.pdf'].sort());
  await context.close();
});

test('hostile stored values show as text and run nothing', async () => {
  const hostile = ['<img src=x onerror=alert(1)>', '"><svg onload=alert(2)>', 'javascript:alert(3)',
    '<script>alert(4)</script>', 'https://ok.example/"><b onmouseover=alert(5)>'];
  for (const v of hostile) kiv.cli(['-v', v, 'evil', 'x"><i>']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall' });
  await search(page, 'evil');
  const shown = (await rows(page)).map((r) => r.value).sort();
  assert.deepEqual(shown, hostile.slice().sort());
  assert.equal(await page.locator('#list img, #list svg, #list script, #list b, #list i').count(), 0);
  assert.equal(await page.locator('#list a[href^="javascript"]').count(), 0);
  for (const a of await page.locator('#list a').all()) assert.match(await a.getAttribute('href'), /^https?:\/\//);
  await page.hover('#list a');
  await goView(page, 'Recent');
  await page.locator('#list .row', { hasText: 'onerror' }).first().waitFor();
  await goView(page, 'Tags');
  await page.locator('#list .tagrow').first().waitFor();
  await page.waitForTimeout(300);
  // The page is one document: no script or style sheet from anywhere else.
  assert.equal(await page.locator('script[src], link[rel=stylesheet]').count(), 0);
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.csp, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(onlyLoopback(seen, kiv), []);
  await context.close();
});

test('an answer for a view that was left is dropped', async () => {
  kiv.cli(['-v', 'slow answer', 'slowtag']);
  const { context, page } = await openPage(browser, kiv);
  await page.locator('#list .row').first().waitFor();
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/get?*', async (route) => { await held; await route.continue(); });
  await page.fill('#q', 'slowtag');
  await page.press('#q', 'Enter');
  await goView(page, 'Tags');
  await page.locator('#list .tagrow').first().waitFor();
  const tagsShown = await page.locator('#list').textContent();
  release();
  await page.waitForTimeout(500);
  assert.equal(await page.locator('#list .row:not(.tagrow)').count(), 0);
  assert.equal(await page.locator('#list').textContent(), tagsShown);
  assert.match(await page.textContent('#counter'), / tags?$/);
  await context.close();
});

test('an edit sheet whose tags arrive after the view was left does not open', async () => {
  kiv.cli(['-v', 'late edit', 'lateedit']);
  const { context, page } = await openPage(browser, kiv, { hash: '#recall' });
  await search(page, 'lateedit');
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/keys?*', async (route) => { await held; await route.continue(); });
  await rowAction(page, 'late edit', 'edit');
  await goView(page, 'Tags');
  await page.locator('#list .tagrow').first().waitFor();
  const answered = page.waitForResponse((r) => r.url().includes('/api/keys'));
  release();
  await answered;
  await page.waitForTimeout(500);   // a sheet would have opened by now
  assert.equal(await page.locator('.sheet').count(), 0);
  await context.close();
});

test('due items come first; Done is undoable and detaches the due key', async () => {
  const ids = [];
  for (let i = 0; i < 7; i++) ids.push(kiv.cli(['-v', 'due item ' + i, 'due:2020-01-0' + (i + 1), 'chores']).out.trim());
  kiv.cli(['-v', 'not yet', 'due:2999-01-01']);
  const { context, page, seen } = await openPage(browser, kiv);
  await page.locator('#list .heading', { hasText: 'Due' }).waitFor();
  const dueRows = page.locator('#list .list .row');
  assert.equal(await dueRows.filter({ visible: true }).count(), 5);
  await page.locator('#list button', { hasText: '2 more due' }).click();
  assert.equal(await dueRows.filter({ visible: true }).count(), 7);
  assert.equal(await dueRows.filter({ hasText: 'not yet' }).count(), 0);
  await rowAction(page, 'due item 0', 'Done');
  await page.locator('#toast', { hasText: 'Done' }).waitFor();
  const sent = page.waitForResponse((r) => r.url().includes('/api/update'));
  await goView(page, 'Tags');
  await sent;
  assert.ok(apiCalls(seen).includes('POST /api/update?id=' + ids[0] + '&keys=-due%3A2020-01-01'), apiCalls(seen).join('\n'));
  assert.equal(kiv.cli(['due:2020-01-01']).status, 1);
  // Later asks for a day and moves the reminder there.
  await goView(page, 'Recent');
  await page.locator('#list .heading', { hasText: 'Due' }).waitFor();
  await rowAction(page, 'due item 1', 'Later');
  await rowAction(page, 'due item 1', 'Later');
  assert.equal(await page.locator('#list .row', { hasText: 'due item 1' }).locator('input[type=date]').count(), 1, 'one day input');
  const moved = page.waitForResponse((r) => r.url().includes('/api/update'));
  await page.locator('#list .row', { hasText: 'due item 1' }).locator('input[type=date]').fill('2999-05-06');
  await moved;
  assert.ok(apiCalls(seen).includes('POST /api/update?id=' + ids[1] + '&keys=-due%3A2020-01-02+due%3A2999-05-06'), apiCalls(seen).join('\n'));
  assert.match(kiv.cli(['due:2999-05-06']).out, /due item 1/);
  // A due key that has not come offers no Done.
  await goView(page, 'Recent');
  const row = page.locator('#list .row', { hasText: 'not yet' }).first();
  await row.locator('button.act').click();
  assert.equal(await page.locator('#menu button', { hasText: 'Done' }).count(), 0);
  await context.close();
});

test('the Date chip narrows Recent and names its range', async () => {
  kiv.cli(['-v', 'dated today', 'dates']);
  const { context, page, seen } = await openPage(browser, kiv);
  await page.locator('#list .row').first().waitFor();
  await page.click('#dateChip');
  const cases = [
    ['2025-03-07', '2025-03-07', '07 Mar'],
    ['2025-03-07', '2025-03-09', '07\u201309 Mar'],
    ['2025-03-07', '2025-04-02', '07 Mar\u201302 Apr'],
    ['2024-12-30', '2025-01-02', '30 Dec 2024\u201302 Jan 2025'],
    ['2999-01-01', '', 'From 01 Jan'],
    ['', '2025-03-07', 'Until 07 Mar'],
  ];
  for (const [from, to, label] of cases) {
    await page.fill('#from', from);
    await page.fill('#to', to);
    await page.waitForFunction((l) => document.getElementById('dateText').textContent === l, label)
      .catch(() => {});
    assert.equal(await page.textContent('#dateText'), label, from + ' ' + to);
    await page.locator('#list .empty', { hasText: 'Nothing in that range.' }).waitFor();
  }
  const last = apiCalls(seen).filter((c) => c.startsWith('GET /api/timeline')).pop();
  assert.equal(last, 'GET /api/timeline?count=100&to=2025-03-07');
  await page.click('#dateClear');
  await page.locator('#list .row').first().waitFor();
  assert.equal(await page.textContent('#dateText'), 'Date');
  await context.close();
});

test('long lists come in pages of 100; suggestions complete a tag and search it', async () => {
  const values = Array.from({ length: 105 }, (_, i) => 'paged value ' + String(i).padStart(3, '0'));
  for (const v of values) assert.equal(kiv.cli(['-v', v, 'pagedtag']).status, 0);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall' });
  await page.locator('#q').pressSequentially('pagedt');
  await page.locator('#sugg .chip', { hasText: 'pagedtag' }).click();
  assert.equal(await page.inputValue('#q'), 'pagedtag ');
  await waitCounter(page, /^100 results$/);
  assert.ok(apiCalls(seen).includes('GET /api/tags?prefix=pagedt&count=6'));
  // Scrolling the button into view would itself load the next page (the list
  // loads more near its end), and a click racing that load can find the
  // button gone: the button is pressed where it stands.
  await page.locator('#list button', { hasText: 'Load more' }).dispatchEvent('click');
  await waitCounter(page, /^105 results$/);
  const gets = apiCalls(seen).filter((c) => c.startsWith('GET /api/get'));
  assert.match(gets[gets.length - 1], /&after=\d+$/);
  assert.equal(new Set((await rows(page)).map((r) => r.id)).size, 105);
  // Scrolling to the end of the list loads the next page too (from the top,
  // so that the search again stops at its first page).
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.press('#q', 'Enter');
  await waitCounter(page, /^100 results$/);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await waitCounter(page, /^105 results$/);
  assert.equal(new Set((await rows(page)).map((r) => r.id)).size, 105);

  // Recent pages the same way, each page before the last id shown.
  await page.locator('#nav button', { hasText: 'Recent' }).click();
  await waitCounter(page, /^100 items$/);
  await page.locator('#list button', { hasText: 'Load more' }).dispatchEvent('click');
  // The second page is in once the counter has moved past the first page's 100.
  await waitCounter(page, /^1(0[1-9]|[1-9]\d) items$/);
  const tls = apiCalls(seen).filter((c) => c.startsWith('GET /api/timeline'));
  assert.match(tls[tls.length - 1], /^GET \/api\/timeline\?count=100&before=\d+$/);
  const shown = (await page.textContent('#counter')).split(' ')[0];
  const ids = (await rows(page)).map((r) => r.id);
  assert.equal(new Set(ids).size, +shown, 'every item once');
  await page.locator('#nav button', { hasText: 'Search' }).click();
  await page.fill('#q', 'pagedtag');
  await page.press('#q', 'Enter');
  await waitCounter(page, /^100 results$/);

  // An emptied text is refused rather than silently left as it was.
  await rowAction(page, 'paged value 000', 'edit');
  await page.locator('.sheet textarea').fill('   ');
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  assert.equal(await page.locator('.sheet .err').textContent(), 'Type something first.');
  await page.locator('.sheet button', { hasText: 'Cancel' }).click();
  await context.close();
});

test('text matches follow the tag matches; copy puts the value on the clipboard', async () => {
  kiv.cli(['-v', 'remember the oatmilk', 'shopping']);
  kiv.cli(['-v', 'a carton', 'oatmilk']);
  const { context, page } = await openPage(browser, kiv, { hash: '#recall' });
  await search(page, 'oatmilk');
  await waitCounter(page, /^1 result \+ 1 in the text$/);
  const headings = await page.$$eval('#list .heading', (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(headings, ['Found in the text']);
  assert.deepEqual((await rows(page)).map((r) => [r.value, r.meta]), [['a carton', 'oatmilk'], ['remember the oatmilk', 'shopping']]);

  await search(page, 'no-such-tag-anywhere');
  await waitCounter(page, /^0 results$/);
  assert.equal(await page.locator('#list .empty').first().textContent(), 'No results for no-such-tag-anywhere');

  await search(page, 'oatmilk');
  await waitCounter(page, /in the text/);
  await page.locator('#list .row', { hasText: 'a carton' }).locator('button.act').click();
  const copy = page.locator('#menu button', { hasText: /^copy$/ });
  await copy.click();
  await page.locator('#menu button', { hasText: /^copied$/ }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'a carton');
  await page.locator('#menu').waitFor({ state: 'hidden' });
  await context.close();
});

test('#add opens the add sheet; Escape asks before dropping a draft, the backdrop never drops one', async () => {
  let answer = false;
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#add', onDialog: () => answer });
  await page.locator('.sheet h2', { hasText: 'New item' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.sheet').waitFor({ state: 'detached' });
  assert.equal(seen.dialogs.length, 0, 'an untouched sheet closes without asking');
  await openAdd(page);
  await page.fill('.sheet textarea', 'half typed');
  await page.keyboard.press('Escape');
  assert.deepEqual(seen.dialogs, [{ type: 'confirm', message: 'Close and drop what you typed?' }]);
  await page.mouse.click(5, 5);   // on the backdrop
  assert.equal(await page.inputValue('.sheet textarea'), 'half typed');
  // A press that starts inside the card and ends on the backdrop closes nothing.
  await page.fill('.sheet textarea', '');
  const box = await page.locator('.sheet textarea').boundingBox();
  await page.mouse.move(box.x + 10, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(5, 5);
  await page.mouse.up();
  assert.equal(await page.locator('.sheet').count(), 1);
  await page.mouse.click(5, 5);
  await page.locator('.sheet').waitFor({ state: 'detached' });
  // Agreeing drops the draft.
  await openAdd(page);
  await page.fill('.sheet textarea', 'dropped on purpose');
  answer = true;
  await page.keyboard.press('Escape');
  await page.locator('.sheet').waitFor({ state: 'detached' });
  assert.equal(seen.dialogs.length, 2);
  assert.equal(apiCalls(seen).filter((c) => c.includes('/api/put')).length, 0);
  await context.close();
});

// Types TEXT into the search field as a burst of input events within one
// task, so no pause falls inside it whatever the machine's load; ENTER
// presses Enter straight after, in the same task.
async function burst(page, text, enter) {
  await page.evaluate(([t, e]) => {
    const q = document.getElementById('q');
    q.focus();
    for (const ch of t) { q.value += ch; q.dispatchEvent(new Event('input', { bubbles: true })); }
    if (e) q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  }, [text, !!enter]);
}

test('typing searches once per pause, the Tags view filters by the field, and another view clears it', async (t) => {
  kiv.cli(['-v', 'typed one', 'typeahead']);
  kiv.cli(['-v', 'typed two', 'typeahead', 'tyre']);
  const { context, page, seen } = await openPage(browser, kiv);
  await waitCounter(page, /item/);
  const gets = () => apiCalls(seen).filter((c) => c.startsWith('GET /api/get?'));
  const finds = () => apiCalls(seen).filter((c) => c.startsWith('GET /api/find?'));
  // Figures for the record, read from the browser's own timings (never
  // asserted): the first load, and one search from the last key typed.
  const load = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    const tl = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/timeline?'));
    return { page: n.responseEnd, ready: n.domContentLoadedEventEnd, list: tl ? tl.responseEnd : -1, bytes: n.transferSize };
  });
  t.diagnostic('first load: page in ' + load.page.toFixed(1) + ' ms, script ran by ' + load.ready.toFixed(1) + ' ms, first list in by ' + load.list.toFixed(1) + ' ms');

  // From Recent, a pause after typing opens the search with what was typed.
  const typedAt = await page.evaluate(() => performance.now());
  await burst(page, 'typeahead');
  await waitCounter(page, /^2 results$/);
  const trip = await page.evaluate(() => {
    const rs = performance.getEntriesByType('resource');
    const get = rs.find((e) => e.name.includes('/api/get?'));
    const find = rs.find((e) => e.name.includes('/api/find?'));
    return { get: get.responseEnd - get.startTime, both: find.responseEnd - get.startTime, sent: get.startTime, done: find.responseEnd };
  });
  t.diagnostic('search: get ' + trip.get.toFixed(1) + ' ms, get and find ' + trip.both.toFixed(1) + ' ms, last key to results ' +
    (trip.done - typedAt).toFixed(1) + ' ms (of which the pause ' + (trip.sent - typedAt).toFixed(1) + ' ms)');
  assert.equal(await page.locator('#nav button.active').textContent().then((t) => t.trim()), 'Search');
  // Enter after the pause adds nothing: that text is already searched.
  await page.press('#q', 'Enter');
  await burst(page, ' tyre');
  await waitCounter(page, /^1 result$/);
  // Enter straight after typing searches at once; the pause adds nothing.
  await burst(page, 'x', true);
  await waitCounter(page, /^0 results$/);
  await page.locator('#list .empty', { hasText: 'No results for typeahead tyrex' }).waitFor();
  assert.deepEqual(gets(), [
    'GET /api/get?keys=typeahead&meta=1&count=100',
    'GET /api/get?keys=typeahead+tyre&meta=1&count=100',
    'GET /api/get?keys=typeahead+tyrex&meta=1&count=100',
  ]);
  assert.equal(finds().length, 3, 'each search also looks in the text, as Enter does');

  // Another view starts with an empty field; in Tags the field filters the
  // list in the page, without asking the server.
  await goView(page, 'Tags');
  assert.equal(await page.inputValue('#q'), '');
  await page.locator('#list .tagrow', { hasText: 'typeahead' }).waitFor();
  const before = gets().length + finds().length;
  await burst(page, 'TYR');
  assert.deepEqual(await page.$$eval('#list .tagrow .k', (ks) => ks.map((k) => k.textContent)), ['tyre']);
  assert.equal(await page.textContent('#counter'), '1 tag');
  await burst(page, 'zz');
  assert.equal(await page.locator('#list .empty').textContent(), 'No tag holds TYRzz.');
  await page.fill('#q', '');
  assert.ok(await page.locator('#list .tagrow', { hasText: 'typeahead' }).isVisible());
  await burst(page, 'type');
  assert.deepEqual(await page.$$eval('#list .tagrow .k', (ks) => ks.map((k) => k.textContent)), ['typeahead']);
  await goView(page, 'Recent');
  assert.equal(await page.inputValue('#q'), '');
  await waitCounter(page, /item/);
  assert.equal(gets().length + finds().length, before, 'filtering tags sent no search');
  await context.close();
});

test('keyboard: / goes to the search, Ctrl+Enter saves a sheet, the rename field starts selected', async () => {
  kiv.cli(['-v', 'keyed note', 'keytag']);
  const { context, page, seen } = await openPage(browser, kiv);
  await waitCounter(page, /item/);
  await page.locator('#list').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
  assert.equal(await page.inputValue('#q'), '', 'the slash is not typed');
  // In a field, / is a character like any other.
  await page.keyboard.type('a/b');
  assert.equal(await page.inputValue('#q'), 'a/b');
  await page.fill('#q', '');

  await openAdd(page);
  await page.fill('.sheet textarea', 'saved by the keyboard');
  await page.fill('.sheet input[type=text]', 'keytag');
  await page.locator('.sheet textarea').press('Control+Enter');
  await page.locator('.sheet').waitFor({ state: 'detached' });
  assert.equal(seen.requests.filter((r) => r.url.includes('/api/put')).map((r) => r.body).join(), 'saved by the keyboard');

  await page.locator('#list .row', { hasText: 'keyed note' }).waitFor();
  await rowAction(page, 'keyed note', 'edit');
  await page.locator('.sheet .tagchip', { hasText: 'keytag' }).waitFor();
  await page.fill('.sheet textarea', 'keyed note, edited');
  await page.locator('.sheet textarea').press('Control+Enter');
  await page.locator('.sheet').waitFor({ state: 'detached' });
  assert.match(kiv.cli(['keytag']).out, /\|keyed note, edited\n/);

  await goView(page, 'Tags');
  await page.locator('#list .tagrow', { hasText: 'keytag' }).locator('button.act').click();
  await page.locator('#menu button', { hasText: 'Rename tag' }).click();
  const input = page.locator('.sheet input[type=text]');
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.sheet'));
  assert.deepEqual(await input.evaluate((i) => [document.activeElement === i, i.selectionStart, i.selectionEnd]), [true, 0, 6]);
  await page.keyboard.type('keyed');   // replaces the selected name
  await page.keyboard.press('Control+Enter');
  await page.locator('#toast', { hasText: 'Renamed keytag to keyed' }).waitFor();
  const sent = page.waitForResponse((r) => r.url().includes('/api/rename-tag'));
  await goView(page, 'Recent');
  await sent;
  assert.deepEqual(apiCalls(seen).filter((c) => c.includes('rename-tag')), ['POST /api/rename-tag?keys=keytag&to=keyed'], 'renamed once');
  await context.close();
});

test('a delete or a tag removal the server refuses or never gets brings its row back and says so', async () => {
  kiv.cli(['-v', 'stays put', 'refused1']);
  const { context, page } = await openPage(browser, kiv, { hash: '#recall', clock: true });
  const cases = [
    { route: '**/api/del?*', answer: (r) => r.abort(), want: "Couldn't reach KIV." },
    { route: '**/api/del?*', answer: (r) => r.fulfill({ status: 400, contentType: 'text/plain', body: 'cannot delete\n' }), want: 'cannot delete' },
    { route: '**/api/untag?*', answer: (r) => r.fulfill({ status: 400, contentType: 'text/plain', body: 'cannot untag\n' }), want: 'cannot untag', tag: true },
  ];
  for (const c of cases) {
    await page.route(c.route, c.answer);
    let row;
    if (c.tag) {
      await goView(page, 'Tags');
      row = page.locator('#list .tagrow', { has: page.locator('.k', { hasText: /^refused1$/ }) });
      await row.locator('button.act').click();
      await page.locator('#menu button', { hasText: 'Remove tag' }).click();
    } else {
      await search(page, 'refused1');
      row = page.locator('#list .row', { hasText: 'stays put' });
      await rowAction(page, 'stays put', 'delete');
    }
    await row.waitFor({ state: 'hidden' });
    // The undo time runs out; the commit fails.
    await page.clock.fastForward(5600);
    await page.locator('#toast:not([hidden])', { hasText: c.want }).waitFor();
    assert.ok(await page.locator('#toastUndo').isHidden(), c.want);
    await row.waitFor({ state: 'visible' });
    await page.unroute(c.route);
  }
  assert.match(kiv.cli(['refused1']).out, /stays put/);
  await context.close();
});

test('a save the server refuses or never gets keeps the text and says why', async () => {
  const { context, page } = await openPage(browser, kiv);
  await openAdd(page);
  await page.fill('.sheet textarea', 'not lost');
  const cases = [
    [(r) => r.fulfill({ status: 500, contentType: 'text/plain', body: 'nothing was saved\n' }),
      'KIV did not save it (error 500). Your text is still here: copy it somewhere safe, then restart KIV.'],
    [(r) => r.fulfill({ status: 413, contentType: 'text/plain', body: 'too big for here\n' }), 'too big for here'],
    [(r) => r.abort(), "Couldn't reach KIV. Check it is still running, then try again."],
  ];
  for (const [answer, want] of cases) {
    await page.route('**/api/put*', answer);
    await page.locator('.sheet button', { hasText: 'Save' }).click();
    await page.locator('.sheet .err', { hasText: want }).waitFor();
    assert.equal(await page.locator('.sheet .err').textContent(), want);
    assert.equal(await page.inputValue('.sheet textarea'), 'not lost');
    await page.unroute('**/api/put*');
  }
  await context.close();
});

test('a rename the server refuses is undone and said', async () => {
  kiv.cli(['-v', 'kept name', 'keepname']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#tags' });
  const row = page.locator('#list .tagrow', { has: page.locator('.k', { hasText: /^keepname$/ }) });
  await row.locator('button.act').click();
  await page.locator('#menu button', { hasText: 'Rename tag' }).click();
  await page.locator('.sheet input[type=text]').fill('othername');
  await page.locator('.sheet button', { hasText: /^Rename$/ }).click();
  await page.route('**/api/rename-tag*', (r) => r.fulfill({ status: 400, contentType: 'text/plain', body: 'cannot rename\n' }));
  const said = page.waitForEvent('dialog');
  await goView(page, 'Recent');
  assert.equal((await said).message(), "Couldn't rename that tag.");
  await goView(page, 'Tags');
  await row.waitFor();
  assert.deepEqual(seen.dialogs.map((d) => d.message), ["Couldn't rename that tag."]);
  assert.match(kiv.cli(['keepname']).out, /kept name/);
  await context.close();
});
