// Screenshots of every view and sheet at a phone and a desktop size, light
// and dark, written to the build directory's screenshots/ for people to look
// at. The test also checks what a screenshot cannot: nothing sticks out of
// the window sideways, and no control covers another.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startKiv, startBrowser, openPage, shot, onlyLoopback, waitCounter, openAdd, layoutProblems, settled } from './harness.mjs';

// A note of many paragraphs (kept as a document) and one long line: their
// rows show the first lines and "more".
const LONG_NOTE = Array.from({ length: 12 }, (_, i) => 'Paragraph ' + (i + 1) + ' of the meeting notes: who said what, and what comes next.').join('\n');
const LONG_LINE = Array.from({ length: 30 }, (_, i) => 'clause ' + (i + 1) + ' of a very long single line,').join(' ') + ' the end';

let kiv, browser;
before(async () => {
  kiv = await startKiv();
  kiv.empty = await startKiv();
  browser = await startBrowser();
  const seed = [
    ['https://en.wikipedia.org/wiki/Associative_array', 'reading web'],
    ['call Marina back about the boiler', 'home phone due:2020-03-01'],
    ['passport renewal', 'due:2021 papers'],
    ['a rather long note that goes on and on to see how the rows wrap when the text does not fit on a single line of a phone', 'notes'],
    ['/home/me/projects/kiv', 'work paths'],
    ['<img src=x onerror=alert(1)>', 'hostile'],
    ['ssh deploy@build.example -p 2222', 'work commands servers'],
    ['https://a.example/one', 'links'],
    [LONG_LINE, 'notes long'],
  ];
  for (const [v, k] of seed) kiv.cli(['-v', v, ...k.split(' ')]);
  kiv.cli(['-v', 'https://b.example/two', '-v', 'https://c.example/three', 'links', 'multi']);
  const put = (q, body) => fetch(kiv.url + 'api/put?' + q, { method: 'POST', body }).then((r) => assert.equal(r.status, 200));
  await put('keys=vault&enc=1', 'pw\nthe door code is 1234');
  await put('keys=links+recipe', 'Pancakes\n\n200 g flour\n2 eggs\n300 ml milk\nA pinch of salt\n');
  await put('keys=notes+long', LONG_NOTE);
});
after(async () => {
  if (browser) await browser.close();
  if (kiv && kiv.empty) await kiv.empty.stop();
  if (kiv) await kiv.stop();
});

const sizes = [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]];
const schemes = ['light', 'dark'];

for (const [sizeName, viewport] of sizes) {
  for (const scheme of schemes) {
    test('screenshots ' + sizeName + ' ' + scheme, async () => {
      const { context, page, seen } = await openPage(browser, kiv, { viewport, colorScheme: scheme });
      const name = (v) => v + '-' + sizeName + '-' + scheme;
      const problems = [];
      const take = async (v) => { await settled(page); await shot(page, name(v)); problems.push(...(await layoutProblems(page)).map((p) => v + ': ' + p)); };

      await page.locator('#list .row').first().waitFor();
      await take('recent');
      await page.click('#moreBtn');
      await take('more-menu');
      await page.keyboard.press('Escape');

      await page.fill('#q', 'links');
      await page.press('#q', 'Enter');
      await waitCounter(page, /result/);
      await take('search');
      await page.locator('#list .row button.act').first().click();
      await take('row-menu');
      await page.keyboard.press('Escape');

      await page.locator('#nav button', { hasText: 'Tags' }).click();
      await page.locator('#list .tagrow').first().waitFor();
      await take('tags');

      await openAdd(page);
      await page.locator('.sheet input[type=checkbox]').check();
      await take('add');
      await page.locator('.sheet button', { hasText: 'Cancel' }).click();

      await page.locator('#nav button', { hasText: 'Recent' }).click();
      await page.locator('#list .row').first().waitFor();
      await page.locator('#list .row', { hasText: 'ssh deploy' }).locator('button.act').click();
      await page.locator('#menu button', { hasText: 'edit' }).click();
      await page.locator('.sheet .tagchip').first().waitFor();
      await take('edit');
      await page.locator('.sheet button', { hasText: 'Cancel' }).click();

      await page.fill('#q', 'vault');
      await page.press('#q', 'Enter');
      await waitCounter(page, /result/);
      await page.locator('#list .row button', { hasText: 'Unlock' }).click();
      await take('unlock');
      await page.locator('#list .row input[type=password]').fill('pw');
      await page.locator('#list .row input[type=password]').press('Enter');
      await page.locator('#list .row', { hasText: 'door code' }).waitFor();
      await take('unlocked');

      await page.fill('#q', 'links');
      await page.press('#q', 'Enter');
      await waitCounter(page, /result/);
      await page.locator('#groupBtn').click();
      await page.locator('#menu button', { hasText: 'Delete all these items' }).click();
      await page.locator('.sheet h2', { hasText: /^Delete \d+ items\?$/ }).waitFor();
      await take('delete-many');
      await page.locator('.sheet button', { hasText: 'Cancel' }).click();

      await page.locator('#nav button', { hasText: 'Tags' }).click();
      const links = page.locator('#list .tagrow', { has: page.locator('.k', { hasText: /^links$/ }) });
      await links.locator('button.act').click();
      await take('tag-menu');
      await page.locator('#menu button', { hasText: 'Rename tag' }).click();
      await page.locator('.sheet input[type=text]').fill('multi');
      await take('rename');
      await page.locator('.sheet button', { hasText: 'Cancel' }).click();
      await links.locator('button.act').click();
      await page.locator('#menu button', { hasText: /^Delete \d+ items$/ }).click();
      await page.locator('.sheet h2', { hasText: 'Delete these items?' }).waitFor();
      await take('tag-delete');
      await page.locator('.sheet button', { hasText: 'Cancel' }).click();

      await page.click('#moreBtn');
      await page.locator('#menu button', { hasText: 'Switch library' }).click();
      await page.locator('.sheet .path').waitFor();
      await take('library');
      await page.locator('.sheet button', { hasText: 'Cancel' }).click();

      // A library with nothing in it, in a page that knows nothing yet.
      const empty = await openPage(browser, kiv.empty, { viewport, colorScheme: scheme });
      await empty.page.locator('#list .empty', { hasText: 'Nothing saved yet' }).waitFor();
      await shot(empty.page, name('empty'));
      problems.push(...(await layoutProblems(empty.page)).map((p) => 'empty: ' + p));
      await empty.context.close();

      assert.deepEqual(problems, []);
      assert.deepEqual(seen.errors.filter((e) => !/favicon|404/.test(e)), []);
      assert.deepEqual(onlyLoopback(seen, kiv), []);
      await context.close();
    });
  }
}

// From 1024 px the navigation runs down the left side and the list fills the
// width; a phone keeps the bottom bar and one column. A long note shows its
// first lines with "more" at either width; one that fits shows no button.
test('the desktop layout uses the width; long notes are clamped with more', async () => {
  kiv.cli(['-v', 'a medium note that is long enough to be looked at twice, '.repeat(4).trim(), 'notes']);
  for (const [sizeName, viewport] of [...sizes, ['narrow desktop', { width: 1024, height: 700 }], ['tablet', { width: 1023, height: 700 }]]) {
    const { context, page } = await openPage(browser, kiv, { viewport });
    await page.locator('#list .row').first().waitFor();
    const desktop = viewport.width >= 1024;
    const nav = await page.locator('#nav').boundingBox();
    if (desktop) {
      assert.equal(nav.x, 0, sizeName);
      assert.ok(nav.height > nav.width && nav.height >= viewport.height - 1, sizeName + ': a bar down the side');
      const list = await page.locator('#list').boundingBox();
      assert.ok(list.x >= nav.width, sizeName + ': the list starts beside the bar');
      assert.ok(list.width > 720, sizeName + ': the list uses the width');
      const tops = await page.$$eval('#list > .row', (rs) => rs.map((r) => Math.round(r.getBoundingClientRect().top)));
      assert.ok(tops.length > new Set(tops).size, sizeName + ': rows stand side by side');
    } else {
      assert.equal(Math.round(nav.y + nav.height), viewport.height, sizeName + ': the bar at the bottom');
      assert.equal(Math.round(nav.width), viewport.width, sizeName);
      const lefts = await page.$$eval('#list > .row', (rs) => new Set(rs.map((r) => Math.round(r.getBoundingClientRect().left))).size);
      assert.equal(lefts, 1, sizeName + ': one column');
    }
    for (const [first, part] of [['Paragraph 1 of', 'pre.doc'], ['clause 1 of', '.val']]) {
      const long = page.locator('#list .row', { hasText: first });
      const text = long.locator(part);
      const fits = () => text.evaluate((v) => v.scrollHeight <= v.clientHeight + 1);
      const what = sizeName + ' ' + part;
      assert.equal(await fits(), false, what + ': clamped');
      await long.locator('button.clampbtn', { hasText: 'more' }).click();
      assert.equal(await fits(), true, what + ': whole after more');
      await long.locator('button.clampbtn', { hasText: 'less' }).click();
      assert.equal(await fits(), false, what + ': clamped again');
    }
    const medium = page.locator('#list .row', { hasText: 'a medium note' });
    if (desktop) assert.equal(await medium.locator('button.clampbtn').count(), 0, sizeName + ': a note that fits has no button');
    assert.equal(await page.locator('#list .row', { hasText: 'call Marina' }).locator('button.clampbtn').count(), 0);
    assert.deepEqual(await layoutProblems(page), [], sizeName);
    await context.close();
  }
});
