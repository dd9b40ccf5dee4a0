// Screenshots of every view and sheet at a phone and a desktop size, light
// and dark, written to the build directory's screenshots/ for people to look
// at. The test also checks what a screenshot cannot: nothing sticks out of
// the window sideways, and no control covers another.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startKiv, startBrowser, openPage, shot, onlyLoopback, waitCounter, openAdd, layoutProblems, settled } from './harness.mjs';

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
  ];
  for (const [v, k] of seed) kiv.cli(['-v', v, ...k.split(' ')]);
  kiv.cli(['-v', 'https://b.example/two', '-v', 'https://c.example/three', 'links', 'multi']);
  const put = (q, body) => fetch(kiv.url + 'api/put?' + q, { method: 'POST', body }).then((r) => assert.equal(r.status, 200));
  await put('keys=vault&enc=1', 'pw\nthe door code is 1234');
  await put('keys=links+recipe', 'Pancakes\n\n200 g flour\n2 eggs\n300 ml milk\nA pinch of salt\n');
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
