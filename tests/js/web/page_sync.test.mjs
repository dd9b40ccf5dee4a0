// The page's "Sync & backup" sheet with two real servers on two libraries:
// a shared folder, the quiet folder sync, a backup file carried from one
// page to the other, and bookmark files; screenshots of its states.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { twoLibraries, pageErrors as errors, startKiv, openPage, apiCalls, shot, onlyLoopback, layoutProblems, settled, rows, eventually } from './harness.mjs';

const FIXTURES = join(process.env.KIV_SOURCE_DIR || join(import.meta.dirname, '../../..'), 'tests/exchange/fixtures');

let a, b, browser;
twoLibraries((l) => ({ a, b, browser } = l), [['-v', 'call Marina back', 'phone']]);

async function openSync(page) {
  await page.click('#moreBtn');
  await page.locator('#menu button', { hasText: 'Sync & backup' }).click();
  await page.locator('.sheet h2', { hasText: 'Sync & backup' }).waitFor();
}
const sheetText = (page) => page.locator('.sheet').innerText();
const values = async (page) => (await rows(page)).map((r) => r.value).sort();

test('a shared folder keeps two libraries in sync, and is synced quietly at start', async () => {
  const folder = join(a.root, 'shared');
  mkdirSync(folder);
  const pa = await openPage(browser, a);
  await openSync(pa.page);
  assert.match(await sheetText(pa.page), /Both devices end up with the same items\. One shows a code, the other scans or types it\. Same Wi-Fi\./);
  const field = pa.page.locator('.sheet input[placeholder="/path/to/shared/folder"]');
  await field.fill('');
  await pa.page.locator('.sheet button.folderGo').click();
  await pa.page.locator('.sheet .msg', { hasText: 'Enter a folder path.' }).waitFor();
  await field.fill(folder);
  await pa.page.locator('.sheet button.folderGo').click();
  await pa.page.locator('.sheet .msg', { hasText: 'Synced.' }).waitFor();
  assert.equal(readdirSync(folder).filter((n) => n.endsWith('.kivb')).length, 1);

  const pb = await openPage(browser, b);
  await openSync(pb.page);
  await pb.page.locator('.sheet input[placeholder="/path/to/shared/folder"]').fill(folder);
  await pb.page.locator('.sheet button.folderGo').click();
  await pb.page.locator('.sheet .msg', { hasText: 'Synced.' }).waitFor();
  await pb.page.locator('.sheet button', { hasText: 'Close' }).click();
  assert.match(b.cli(['reading']).out, /from-a/);

  // A save on B goes to the folder by itself, and A's page merges it when
  // it starts, without a word in any sheet.
  await pb.page.fill('#q', '');
  const before = pb.seen.requests.length;
  await pb.page.click('#fab');
  await pb.page.locator('.sheet textarea').fill('saved on b');
  await pb.page.locator('.sheet button', { hasText: 'Save' }).click();
  await pb.page.waitForFunction(() => !document.querySelector('.sheet'));
  await pb.page.waitForFunction(() => true);
  await expectCall(pb, before, 'POST /api/sync-folder');
  const pa2 = await openPage(browser, a);
  await pa2.page.locator('#list .row', { hasText: 'saved on b' }).waitFor();
  const calls = apiCalls(pa2.seen);
  assert.ok(calls.includes('GET /api/sync-folder'), calls.join('\n'));
  assert.ok(calls.includes('POST /api/sync-folder'), calls.join('\n'));
  assert.equal(pa2.seen.dialogs.length, 0);
  for (const p of [pa, pb, pa2]) {
    assert.deepEqual(errors(p), []);
    await p.context.close();
  }
});

async function expectCall(p, from, call) {
  await eventually(() => apiCalls(p.seen, from).includes(call));
  assert.ok(apiCalls(p.seen, from).includes(call), apiCalls(p.seen, from).join('\n'));
}

test('folder failures are said in the sheet, and in the toast once each', async () => {
  const k = await startKiv();
  try {
    const p = await openPage(browser, k);
    await openSync(p.page);
    const field = p.page.locator('.sheet input[placeholder="/path/to/shared/folder"]');
    const go = p.page.locator('.sheet button.folderGo');
    const toasts = [];
    await p.page.exposeFunction('__toastSeen', (t) => toasts.push(t));
    await p.page.evaluate(() => new MutationObserver(() => {
      const t = document.getElementById('toast');
      if (!t.hidden) window.__toastSeen(document.getElementById('toastText').textContent);
    }).observe(document.getElementById('toast'), { attributes: true, childList: true, subtree: true }));

    const missing = join(k.root, 'nowhere');
    const noSuch = 'No such folder. Create it first, or check the drive is plugged in.';
    for (let i = 0; i < 2; i++) {
      await field.fill(missing);
      await p.page.locator('.sheet .msg', { hasText: /^$/ }).count();
      await go.click();
      await p.page.locator('.sheet .msg', { hasText: noSuch }).waitFor();
      await p.page.evaluate(() => { document.querySelector('.sheet .msg').textContent = ''; });
    }
    assert.deepEqual([...new Set(toasts)], [noSuch]);
    // The toast stands above the sheet and its backdrop, not under them.
    await p.page.locator('#toast', { hasText: noSuch }).waitFor();
    // (A press passes through the toast to the sheet, so for the hit test
    // the toast takes presses for a moment.)
    assert.equal(await p.page.evaluate(() => {
      const t = document.getElementById('toast');
      t.style.pointerEvents = 'auto';
      const r = document.getElementById('toastText').getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      t.style.pointerEvents = '';
      return !!top && !!top.closest('#toast');
    }), true, 'the toast is the topmost thing where it shows');
    writeFileSync(join(k.root, 'afile'), 'x');
    await field.fill(join(k.root, 'afile'));
    await go.click();
    await p.page.locator('.sheet .msg', { hasText: 'That path is a file, not a folder.' }).waitFor();

    // A folder synced before and emptied since: refused, until the user says so.
    const folder = join(k.root, 'usb');
    mkdirSync(folder);
    await field.fill(folder);
    await go.click();
    await p.page.locator('.sheet .msg', { hasText: 'Synced.' }).waitFor();
    for (const n of readdirSync(folder)) rmSync(join(folder, n));
    await go.click();
    await p.page.locator('.sheet .msg', { hasText: 'That folder holds no device copies at all, though we have synced with it before. The drive may not be mounted, or it was emptied or replaced.' }).waitFor();
    const before = p.seen.requests.length;
    await p.page.locator('.sheet button', { hasText: 'Sync with it anyway' }).click();
    await p.page.locator('.sheet .msg', { hasText: 'Synced.' }).waitFor();
    assert.ok(apiCalls(p.seen, before).includes('POST /api/sync-folder?force=1'));
    assert.equal(readdirSync(folder).length, 1);

    // Passes that read nothing say why, each in its own words; a folder
    // others may write into can still be synced when the user says so.
    const own = readdirSync(folder)[0];
    const bundle = readFileSync(join(folder, own));
    const newer = Buffer.from(bundle);
    newer[4] = 2;
    const other = own === '0123456789abcdef.kivb' ? 'fedcba9876543210.kivb' : '0123456789abcdef.kivb';
    const cases = [
      { name: 'newer', file: newer, text: "Nothing could be read from that folder. This device's items were written there, but every copy in it comes from a newer KIV. Update this device: until you do, the other devices' items cannot arrive here." },
      { name: 'damaged', file: bundle.subarray(0, bundle.length - 1), text: "Nothing could be read from that folder. This device's items were written there, but the other copies are damaged or half-written. If another device is writing right now, sync again in a moment." },
      { name: 'open', mode: 0o777, text: 'Other users can write into that folder, and any of them could plant items this library would take in. Make the folder yours alone (chmod o-w), or sync with it anyway.', anyway: true },
    ];
    for (const c of cases) {
      const dir = join(k.root, c.name);
      mkdirSync(dir);
      if (c.file) writeFileSync(join(dir, other), c.file);
      if (c.mode) chmodSync(dir, c.mode);
      await field.fill(dir);
      await go.click();
      await p.page.locator('.sheet .msg', { hasText: c.text }).waitFor();
      await p.page.locator('#toast', { hasText: c.text }).waitFor();
      assert.equal(await p.page.locator('.sheet button', { hasText: 'Sync with it anyway' }).isVisible(), !!c.anyway, c.name);
      if (c.anyway) {
        await p.page.locator('.sheet button', { hasText: 'Sync with it anyway' }).click();
        await p.page.locator('.sheet .msg', { hasText: 'Synced.' }).waitFor();
      }
    }
    assert.deepEqual(errors(p), []);
    await p.context.close();
  } finally {
    await k.stop();
  }
});

test('a backup file made by Export on one page is imported on the other', async () => {
  const pa = await openPage(browser, a, { acceptDownloads: true });
  await openSync(pa.page);
  const [download] = await Promise.all([pa.page.waitForEvent('download'), pa.page.locator('.sheet a', { hasText: 'Export' }).click()]);
  assert.equal(download.suggestedFilename(), 'kiv-export.kivb');
  const file = join(a.root, 'kiv-export.kivb');
  await download.saveAs(file);

  const k = await startKiv();
  try {
    const p = await openPage(browser, k);
    await openSync(p.page);
    const bad = join(k.root, 'notes.kivb');
    writeFileSync(bad, 'url,title\nhttps://x.example/,X\n');
    await p.page.locator('.sheet input[type=file][accept=".kivb"]').setInputFiles(bad);
    await p.page.locator('.sheet .msg', { hasText: "Couldn't read that file. Pick one made with Export." }).waitFor();
    assert.equal(k.cli(['--tags']).out.trim(), '');

    await p.page.locator('.sheet input[type=file][accept=".kivb"]').setInputFiles(file);
    await p.page.locator('#note', { hasText: 'Imported.' }).waitFor();
    assert.equal(await p.page.locator('.sheet').count(), 0);
    await p.page.locator('#list .row', { hasText: 'call Marina back' }).waitFor();
    assert.ok((await values(p.page)).includes('https://a.example/from-a'));
    assert.deepEqual(errors(p), []);
    await p.context.close();
  } finally {
    await k.stop();
  }
  await pa.context.close();
});

test('bookmark files: what came in, what was refused, and the search for them', async () => {
  const k = await startKiv();
  try {
    const p = await openPage(browser, k);
    // The empty library's card offers the import too.
    await p.page.locator('#list .empty', { hasText: 'Nothing saved yet' }).waitFor();
    const [chooser] = await Promise.all([p.page.waitForEvent('filechooser'), p.page.locator('#list .empty button', { hasText: 'Import bookmarks' }).click()]);
    await chooser.setFiles([join(FIXTURES, 'pocket.csv'), join(FIXTURES, 'no-url.csv')]);
    await p.page.waitForFunction(() => document.getElementById('q').value === 'pocket');
    await p.page.locator('#list .row', { hasText: 'p1.example.org' }).waitFor();
    const waitDialog = (n) => eventually(() => p.seen.dialogs.length >= n);
    await waitDialog(1);
    assert.equal(p.seen.dialogs[0].message, "Imported 2 links under 'pocket'.\n\nno-url.csv: no url column: expected a Pocket, Instapaper or Raindrop .csv, or a bookmarks .html");

    // The same file again, from the sheet.
    await openSync(p.page);
    await p.page.locator('.sheet input[type=file][accept=".csv,.html,.htm"]').setInputFiles(join(FIXTURES, 'pocket.csv'));
    await waitDialog(2);
    assert.equal(p.seen.dialogs[1].message, 'Nothing new. These links are already here.');
    await openSync(p.page);
    await p.page.locator('.sheet input[type=file][accept=".csv,.html,.htm"]').setInputFiles(join(FIXTURES, 'no-url.csv'));
    await waitDialog(3);
    assert.equal(p.seen.dialogs[2].message, 'no-url.csv: no url column: expected a Pocket, Instapaper or Raindrop .csv, or a bookmarks .html');
    assert.deepEqual(errors(p), []);
    await p.context.close();
  } finally {
    await k.stop();
  }
});

test('one tag: the tag is checked in the page before anything is asked', async () => {
  const p = await openPage(browser, a);
  await openSync(p.page);
  await p.page.locator('.sheet button', { hasText: 'Sync one tag' }).click();
  assert.match(await sheetText(p.page), /The same tag on both devices\. Use a new one to hand over a few items\./);
  const rule = 'One tag of at most 255 bytes: no space, comma or |, no leading -, and not a due: tag.';
  for (const bad of ['due:2024', 'a b', '-x', 'a,b', 'x|y', 'k'.repeat(256), '']) {
    const before = p.seen.requests.length;
    await p.page.locator('.sheet label', { hasText: 'Tag' }).locator('input').fill(bad);
    for (const label of ['Type the code', 'Show a code']) {
      await p.page.evaluate(() => { for (const e of document.querySelectorAll('.sheet .err')) e.textContent = ''; });
      await p.page.locator('.sheet button', { hasText: label }).last().click();
      await p.page.locator('.sheet .err', { hasText: rule }).waitFor();
    }
    assert.deepEqual(apiCalls(p.seen, before), [], bad);
  }
  assert.deepEqual(p.seen.dialogs, []);
  await p.context.close();
});

test('#sync in the address opens the sheet over the first view', async () => {
  const p = await openPage(browser, b, { hash: '#sync' });
  await p.page.locator('.sheet h2', { hasText: 'Sync & backup' }).waitFor();
  await p.page.locator('#list .row').first().waitFor();
  assert.deepEqual(errors(p), []);
  await p.context.close();
});

// ---- screenshots

const sizes = [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]];
for (const [sizeName, viewport] of sizes) {
  for (const scheme of ['light', 'dark']) {
    test('sync sheet screenshots ' + sizeName + ' ' + scheme, async () => {
      const p = await openPage(browser, a, { viewport, colorScheme: scheme });
      const problems = [];
      const take = async (what) => {
        await settled(p.page);
        await shot(p.page, 'sync-' + what + '-' + sizeName + '-' + scheme);
        problems.push(...(await layoutProblems(p.page)).map((x) => what + ': ' + x));
      };
      await p.page.locator('#list .row').first().waitFor();
      await openSync(p.page);
      await take('choices');
      const folder = join(a.root, 'shots-' + sizeName + '-' + scheme);
      mkdirSync(folder);
      await p.page.locator('.sheet input[placeholder="/path/to/shared/folder"]').fill(folder);
      await p.page.locator('.sheet button.folderGo').click();
      await p.page.locator('.sheet .msg', { hasText: 'Synced.' }).waitFor();
      await take('folder-saved');
      await p.page.locator('.sheet input[placeholder="/path/to/shared/folder"]').fill(folder + '-missing');
      await p.page.locator('.sheet button.folderGo').click();
      await p.page.locator('.sheet .msg', { hasText: 'No such folder.' }).waitFor();
      await take('folder-failed');
      await p.page.locator('.sheet button', { hasText: 'Close' }).click();

      await openSync(p.page);
      await p.page.locator('.sheet button', { hasText: 'Sync one tag' }).click();
      await p.page.locator('.sheet label', { hasText: 'Tag' }).locator('input').fill('due:2024');
      await p.page.locator('.sheet button', { hasText: 'Show a code' }).last().click();
      await p.page.locator('.sheet .err', { hasText: 'One tag' }).waitFor();
      await take('tag');
      await p.page.locator('.sheet button', { hasText: 'Close' }).click();

      await openSync(p.page);
      await p.page.locator('.sheet button', { hasText: 'Scan or type a code' }).click();
      await p.page.locator('.sheet button.joinGo').click();
      await p.page.locator('.sheet .msg', { hasText: 'Enter an address and a code.' }).waitFor();
      await take('join');
      await p.page.locator('.sheet button', { hasText: 'Close' }).click();

      // A backup file of this library, imported back: the result line.
      const file = join(a.root, 'shot-' + sizeName + '-' + scheme + '.kivb');
      writeFileSync(file, Buffer.from(await (await fetch(a.url + 'api/export-bundle')).arrayBuffer()));
      await openSync(p.page);
      await p.page.locator('.sheet input[type=file][accept=".kivb"]').setInputFiles(file);
      await p.page.locator('#note', { hasText: 'Imported.' }).waitFor();
      await take('import-result');

      assert.deepEqual(problems, []);
      assert.deepEqual(errors(p), []);
      assert.deepEqual(onlyLoopback(p.seen, a), []);
      await p.context.close();
    });
  }
}
