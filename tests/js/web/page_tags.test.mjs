// The page's tag and library work against a real kiv server: the Tags view
// and its menu, group deletes with their confirmations, projects, freeing
// space and switching the library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startKiv, startBrowser, openPage, apiCalls, onlyLoopback, rows, goView, waitCounter, openAdd } from './harness.mjs';

let kiv, browser;
before(async () => { kiv = await startKiv(); browser = await startBrowser(); });
after(async () => { if (browser) await browser.close(); if (kiv) await kiv.stop(); });

const keysOf = (id) => kiv.cli(['--keys', String(id)]);
async function search(page, text) {
  await page.fill('#q', text);
  await page.press('#q', 'Enter');
  await page.waitForFunction(() => /result/.test(document.getElementById('counter').textContent));
}
async function tagMenu(page, tag, label) {
  const row = page.locator('#list .tagrow', { has: page.locator('.k', { hasText: new RegExp('^' + tag + '$') }) });
  await row.locator('button.act').click();
  await page.locator('#menu button', { hasText: label }).first().click();
}
const posts = (seen, path, from = 0) => apiCalls(seen, from).filter((c) => c.startsWith('POST /api/' + path + '?') || c === 'POST /api/' + path);

test('the Tags view lists tags with counts; a tag searches; Remove tag undoes and commits', async () => {
  kiv.cli(['-v', 'r1', 'rmtag', 'other']);
  kiv.cli(['-v', 'r2', 'rmtag']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#tags' });
  const row = page.locator('#list .tagrow', { hasText: 'rmtag' });
  await row.waitFor();
  assert.equal((await row.locator('.count').textContent()).trim(), '2');
  await waitCounter(page, / tags?$/);

  await tagMenu(page, 'rmtag', 'Remove tag');
  await page.locator('#toast', { hasText: "Removed tag 'rmtag'" }).waitFor();
  assert.ok(await row.isHidden());
  await page.locator('#toastUndo').click();
  assert.ok(await row.isVisible());
  assert.equal(posts(seen, 'untag').length, 0);

  await tagMenu(page, 'rmtag', 'Remove tag');
  const sent = page.waitForResponse((r) => r.url().includes('/api/untag'));
  await goView(page, 'Recent');
  await sent;
  assert.deepEqual(posts(seen, 'untag'), ['POST /api/untag?keys=rmtag']);
  assert.equal(kiv.cli(['rmtag']).status, 1);

  await goView(page, 'Tags');
  await page.locator('#list .tagrow', { hasText: 'other' }).locator('.tagname').click();
  await waitCounter(page, /result/);
  assert.deepEqual((await rows(page)).map((r) => r.value), ['r1']);
  await context.close();
});

test('Rename tag: one tag only, not the same name in another case, merges shown, committed later', async () => {
  kiv.cli(['-v', 'n1', 'oldname']);
  kiv.cli(['-v', 'n2', 'oldname']);
  kiv.cli(['-v', 'n3', 'joinme']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#tags' });
  await page.locator('#list .tagrow', { hasText: 'oldname' }).waitFor();
  const sheet = page.locator('.sheet');
  // Escape and the backdrop close it even after typing.
  for (const close of [() => page.keyboard.press('Escape'), () => page.mouse.click(3, 3)]) {
    await tagMenu(page, 'oldname', 'Rename tag');
    await sheet.locator('input[type=text]').fill('half typed');
    await close();
    await sheet.waitFor({ state: 'detached' });
  }
  await tagMenu(page, 'oldname', 'Rename tag');
  const input = sheet.locator('input[type=text]');
  const go = sheet.locator('button', { hasText: /^Rename$/ });
  const hint = sheet.locator('.hint');
  assert.equal(await sheet.locator('h2').textContent(), 'Rename oldname');
  for (const [name, ok, text] of [
    ['OldName', false, ''],
    ['', false, 'One tag: no space, comma or |, and no leading -.'],
    ['two words', false, 'One tag: no space, comma or |, and no leading -.'],
    ['-lead', false, 'One tag: no space, comma or |, and no leading -.'],
    ['a|b', false, 'One tag: no space, comma or |, and no leading -.'],
    ['x'.repeat(256), false, 'One tag: no space, comma or |, and no leading -.'],
    ['JoinMe', true, 'joinme already has 1 item. The items tagged oldname join them.'],
    ['newname', true, ''],
  ]) {
    await input.fill(name);
    assert.equal(await go.isEnabled(), ok, name);
    assert.equal(await hint.textContent(), text, name);
  }
  await go.click();
  await page.locator('#toast', { hasText: 'Renamed oldname to newname' }).waitFor();
  assert.ok(await page.locator('#list .tagrow .k', { hasText: /^newname$/ }).isVisible());
  assert.equal(posts(seen, 'rename-tag').length, 0);
  const sent = page.waitForResponse((r) => r.url().includes('/api/rename-tag'));
  await goView(page, 'Recent');
  await sent;
  assert.deepEqual(posts(seen, 'rename-tag'), ['POST /api/rename-tag?keys=oldname&to=newname']);
  assert.equal(kiv.cli(['newname']).out.trim().split('\n').length, 2);
  await context.close();
});

test('Delete the items under a tag: previewed, confirmed by typing the tag', async () => {
  for (let i = 0; i < 12; i++) kiv.cli(['-v', 'bulk item ' + i, 'bulk']);
  kiv.cli(['-v', 'https://a.example/', '-v', 'https://b.example/', 'bulk']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#tags' });
  await page.locator('#list .tagrow', { hasText: 'bulk' }).waitFor();
  await tagMenu(page, 'bulk', 'Delete 13 items');
  const sheet = page.locator('.sheet');
  await sheet.locator('h2', { hasText: 'Delete these items?' }).waitFor();
  const text = await sheet.textContent();
  assert.ok(text.includes('This deletes the items, not the tag.'));
  assert.ok(text.includes("All 13 items filed under 'bulk' are deleted, and each disappears from every other tag it is filed under too."));
  assert.ok(text.includes('... and 3 more. To see them all, tap the tag.'));
  assert.equal(await sheet.locator('.preview li').count(), 10);
  const go = sheet.locator('button', { hasText: 'Delete 13 items' });
  const confirm = sheet.locator('input[type=text]');
  for (const typed of ['', 'bul', 'BULK', 'bulk ']) {
    await confirm.fill(typed);
    assert.equal(await go.isEnabled(), false, JSON.stringify(typed));
  }
  await confirm.fill('bulk');
  await go.click();
  await waitCounter(page, /^Deleted 13 items$/);
  assert.deepEqual(posts(seen, 'del-under'), ['POST /api/del-under?keys=bulk']);
  assert.equal(kiv.cli(['bulk']).status, 1);
  await context.close();
});

test('Delete all these items from a search: counted, confirmed, undone, then sent', async () => {
  kiv.cli(['-v', 'm1', 'many', 'extra']);
  kiv.cli(['-v', 'm2', 'many']);
  kiv.cli(['-v', 'm3', 'many']);
  kiv.cli(['-v', 'single one', 'lonely']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall' });
  await search(page, 'lonely');
  assert.ok(await page.locator('#groupBtn').isHidden(), 'one record offers no group delete');
  await search(page, 'many');
  await page.locator('#groupBtn').click();
  await page.locator('#menu button', { hasText: 'Delete all these items' }).click();
  const sheet = page.locator('.sheet');
  await sheet.locator('h2', { hasText: 'Delete 3 items?' }).waitFor();
  const text = await sheet.textContent();
  assert.ok(text.includes('The 3 items found by many are deleted here, and on your other devices at the next sync.'), text);
  assert.ok(text.includes('1 of them also has other tags.'), text);
  assert.ok(!/null|undefined|text stay/.test(text), text);
  await sheet.locator('button', { hasText: 'Delete 3 items' }).click();
  await page.locator('#toast', { hasText: 'Deleted 3 items' }).waitFor();
  assert.deepEqual(await rows(page), []);
  await page.locator('#toastUndo').click();
  assert.equal((await rows(page)).length, 3);
  assert.equal(posts(seen, 'del-ids').length, 0);

  await page.locator('#groupBtn').click();
  await page.locator('#menu button', { hasText: 'Delete all these items' }).click();
  await sheet.locator('button', { hasText: 'Delete 3 items' }).click();
  const sent = page.waitForResponse((r) => r.url().includes('/api/del-ids'));
  await goView(page, 'Recent');
  await sent;
  const req = seen.requests.find((r) => r.url.includes('/api/del-ids'));
  assert.equal(req.body.trim().split('\n').length, 3);
  assert.equal(kiv.cli(['many']).status, 1);
  await context.close();
});

test('a project: chosen from Tags, added to new items and searches, left with undo', async () => {
  kiv.cli(['-v', 'p in', 'proj', 'shared']);
  kiv.cli(['-v', 'p out', 'shared']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#tags' });
  await page.locator('#list .tagrow', { hasText: 'proj' }).waitFor();
  await tagMenu(page, 'proj', 'Make it the project');
  await page.locator('#note', { hasText: 'Working in proj on this device. New items get this tag.' }).waitFor();
  assert.equal(await page.textContent('#projName'), 'proj');
  assert.equal(await page.getAttribute('#q', 'placeholder'), 'more tags');
  assert.equal(await page.locator('#list .tagrow').first().locator('.k').textContent(), 'proj');
  assert.ok(await page.locator('#list .tagrow').first().evaluate((r) => r.classList.contains('current')));
  const stored = await page.evaluate(() => Object.entries(localStorage));
  assert.deepEqual(stored.filter(([k]) => k.startsWith('kiv.project:')), [['kiv.project:' + kiv.dir, 'proj']]);

  await search(page, 'shared');
  assert.deepEqual((await rows(page)).map((r) => r.value), ['p in']);
  assert.ok(apiCalls(seen).includes('GET /api/get?keys=proj+shared&meta=1&count=100'));
  await page.locator('#list button', { hasText: 'Search all items' }).waitFor();
  await page.click('#anyChip');
  await waitCounter(page, /result/);
  assert.deepEqual((await rows(page)).map((r) => r.value), ['p in'], 'any tag keeps to the project');

  await openAdd(page);
  await page.fill('.sheet textarea', 'new in project');
  await page.fill('.sheet input[type=text]', 'fresh');
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  await page.locator('.sheet').waitFor({ state: 'detached' });
  const put = seen.requests.find((r) => r.url.includes('/api/put'));
  assert.equal(new URL(put.url).searchParams.get('keys'), 'proj fresh');

  await page.click('#projClear');
  await page.locator('#toast', { hasText: 'Left proj' }).waitFor();
  assert.ok(await page.locator('#projChip').isHidden());
  await page.locator('#toastUndo').click();
  assert.equal(await page.textContent('#projName'), 'proj');
  await page.fill('#q', '');
  await page.focus('#q');
  await page.keyboard.press('Backspace');
  assert.equal(await page.textContent('#projName'), 'proj', 'one Backspace keeps the project');
  await page.keyboard.press('Backspace');
  await page.locator('#toast', { hasText: 'Left proj' }).waitFor();
  await goView(page, 'Tags');
  assert.ok(await page.locator('#projChip').isHidden());
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('kiv.project:'))), []);
  assert.deepEqual(onlyLoopback(seen, kiv), []);
  await context.close();
});

test('Any tag inside a project keeps only the project lines, and a first page emptied by that fetches the next', async () => {
  for (let i = 0; i < 100; i++) assert.equal(kiv.cli(['-v', 'outside ' + i, 'anyx']).status, 0);
  kiv.cli(['-v', 'inside the project', 'anyx', 'projany']);
  kiv.cli(['-v', 'project only', 'projany']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#recall' });
  await page.evaluate((dir) => localStorage.setItem('kiv.project:' + dir, 'projany'), kiv.dir);
  await page.reload();
  await page.locator('#projName', { hasText: 'projany' }).waitFor();
  await page.click('#anyChip');
  await search(page, 'anyx');
  assert.deepEqual((await rows(page)).map((r) => r.value), ['inside the project']);
  assert.equal(await page.textContent('#counter'), '1 result');
  const gets = apiCalls(seen).filter((c) => c.startsWith('GET /api/get'));
  assert.equal(gets.length, 2, gets.join('\n'));
  assert.match(gets[0], /^GET \/api\/get\?keys=anyx&meta=1&count=100&or=1$/);
  assert.match(gets[1], /&after=\d+&or=1$/);
  await page.locator('#list .empty', { hasText: 'Only items tagged projany.' }).waitFor();
  await context.close();
});

test('project texts: the empty search, its chip menu, saving outside it, searching all, and its end', async () => {
  kiv.cli(['-v', 'only in pj', 'pjend', 'pjshared']);
  kiv.cli(['-v', 'outside pj', 'pjshared']);
  const { context, page, seen } = await openPage(browser, kiv, { hash: '#tags' });
  await page.locator('#list .tagrow', { hasText: 'pjend' }).waitFor();
  await tagMenu(page, 'pjend', 'Make it the project');
  await page.locator('#projName', { hasText: 'pjend' }).waitFor();

  await goView(page, 'Search');
  await page.locator('#list .empty', { hasText: 'Type tags to search inside pjend.' }).waitFor();
  await page.click('#projName');
  assert.deepEqual(await page.$$eval('#menu button, #menu .caption', (es) => es.map((e) => e.textContent)),
    ['Switch project', 'Leave project', 'Kept on this device']);
  await page.locator('#menu button', { hasText: 'Switch project' }).click();
  await page.locator('#nav button.active', { hasText: 'Tags' }).waitFor();

  // A search inside the project, then the same search over everything.
  await search(page, 'pjshared');
  assert.deepEqual((await rows(page)).map((r) => r.value), ['only in pj']);
  await page.locator('#list button', { hasText: 'Search all items' }).click();
  await waitCounter(page, /^2 results$/);
  assert.deepEqual((await rows(page)).map((r) => r.value).sort(), ['only in pj', 'outside pj']);
  assert.equal(await page.locator('#list', { hasText: 'Only items tagged' }).count(), 0);

  // The project's chip removed from the add sheet: saved without the project.
  await openAdd(page);
  await page.fill('.sheet textarea', 'saved beside the project');
  await page.locator('.sheet .projtag button').click();
  await page.locator('.sheet button', { hasText: 'Save' }).click();
  await page.locator('#note', { hasText: /^Saved outside pjend$/ }).waitFor();
  const put = seen.requests.filter((r) => r.url.includes('/api/put')).pop();
  assert.equal(new URL(put.url).searchParams.get('keys'), null);

  // Its last item deleted elsewhere, the project ends when Recent opens.
  const id = kiv.cli(['pjend']).out.split('|')[0];
  assert.equal(kiv.cli(['--del', id, '-y']).status, 0);
  await goView(page, 'Tags');
  await goView(page, 'Recent');
  await page.locator('#note', { hasText: /^Nothing left in pjend\. The project ended\.$/ }).waitFor();
  assert.ok(await page.locator('#projChip').isHidden());
  await page.locator('#list .row', { hasText: 'outside pj' }).waitFor();
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('kiv.project:'))), []);
  await context.close();
});

test('Free up space asks twice and reports what it did', async () => {
  const id = kiv.cli(['-v', 'to be freed', 'freeme']).out.trim();
  kiv.cli(['--del', id, '-y']);
  const answers = [true, true];
  const { context, page, seen } = await openPage(browser, kiv, { onDialog: () => answers.shift() });
  await page.click('#moreBtn');
  await page.locator('#menu button', { hasText: 'Free up space' }).click();
  await waitCounter(page, /^Space freed/);
  assert.equal(seen.dialogs.length, 2, JSON.stringify(seen.dialogs));
  assert.match(seen.dialogs[0].message, /^Free the space used by \d+ deleted items?\?$/);
  assert.equal(seen.dialogs[1].message, 'Also erase the record of what you deleted? Sync your other devices first, or they may bring those items back.\n\nOK: erase. Cancel: keep.');
  assert.ok(apiCalls(seen).includes('POST /api/compact?forget=1'));
  assert.equal(await page.textContent('#counter'), 'Space freed, record erased');
  await page.click('#moreBtn');
  assert.ok(await page.locator('#menu button', { hasText: 'Sync & backup' }).isEnabled());
  assert.ok(await page.locator('#menu .caption', { hasText: /^engine: .* · format: v4$/ }).isVisible());
  await context.close();
});

test('Switch library refuses a folder it cannot use and opens a new one', async () => {
  const { context, page, seen } = await openPage(browser, kiv);
  await page.click('#moreBtn');
  await page.locator('#menu button', { hasText: 'Switch library' }).click();
  const sheet = page.locator('.sheet');
  await sheet.locator('.path', { hasText: kiv.dir }).waitFor();
  await sheet.locator('input[type=text]').fill('relative/path');
  await sheet.locator('button', { hasText: 'Open' }).click();
  await sheet.locator('.err', { hasText: 'No KIV library in that folder.' }).waitFor();
  const other = join(kiv.root, 'second');
  await sheet.locator('input[type=text]').fill('  ' + other + '  ');
  await sheet.locator('input[type=text]').press('Enter');
  await sheet.waitFor({ state: 'detached' });
  const req = seen.requests.filter((r) => r.url.includes('/api/store')).pop();
  assert.equal(req.body, other);
  await page.locator('#list .empty', { hasText: 'Nothing saved yet' }).waitFor();
  assert.equal(await page.locator('#nav button.active span').textContent(), 'Recent');
  // A new library has nothing to free, and nothing is asked.
  await page.click('#moreBtn');
  await page.locator('#menu button', { hasText: 'Free up space' }).click();
  await waitCounter(page, /^Nothing to free up$/);
  assert.deepEqual(seen.dialogs, []);
  await context.close();
});
