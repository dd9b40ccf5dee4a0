// Two pages on two libraries sync over the LAN routes: one shows a code and
// its QR image, the other types it; the same for one tag. The sync port is
// fixed, so the tests run in a network namespace of their own (loopback and
// one end of a veth pair with a private address and a documentation address
// standing for a computer outside the home network); where the machine
// allows none they are skipped with the reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { twoLibraries, pageErrors as errors, openPage, apiCalls, shot, onlyLoopback, layoutProblems, settled, eventually } from './harness.mjs';

const LAN = '10.77.0.1';
const FAR = '198.51.100.7';
const SELF = fileURLToPath(import.meta.url);

if (process.env.KIV_IN_NETNS !== '1') {
  // Outside: run this file again inside a fresh namespace.
  const setup = 'ip link set lo up && ip link add kivlan0 type veth peer name kivlan1 && ' +
    'ip addr add ' + LAN + '/24 dev kivlan0 && ip addr add ' + FAR + '/24 dev kivlan0 && ' +
    'ip link set kivlan0 up && ip link set kivlan1 up';
  const probe = spawnSync('unshare', ['-rn', 'sh', '-c', setup], { encoding: 'utf8' });
  const why = probe.error ? String(probe.error) : probe.status !== 0 ? probe.stderr.trim() : '';
  // The inner run is a test run of its own, not a child of this one.
  const inner = { ...process.env, KIV_IN_NETNS: '1' };
  delete inner.NODE_TEST_CONTEXT;
  test('two pages sync over the LAN, in a network namespace of their own',
    { skip: why && 'this machine does not let the test make a network namespace (unshare -rn): ' + why }, () => {
      const r = spawnSync('unshare', ['-rn', 'sh', '-c', setup + ' && exec "$0" --test --test-reporter=spec "$1"', process.execPath, SELF],
        { env: inner, encoding: 'utf8', timeout: 400000 });
      process.stdout.write(r.stdout);
      process.stderr.write(r.stderr);
      assert.equal(r.status, 0, 'the tests inside the namespace failed (their report is above)');
    });
} else {
  lanTests();
}

function lanTests() {
  let a, b, browser;
  twoLibraries((l) => ({ a, b, browser } = l));

  async function openSync(page) {
    await page.click('#moreBtn');
    await page.locator('#menu button', { hasText: 'Sync & backup' }).click();
    await page.locator('.sheet h2').waitFor();
  }
  const hostMsg = (page) => page.locator('.sheet .pane:not([hidden]) .msg');
  async function shownCode(page) {
    await page.locator('.sheet .path', { hasText: /^code: / }).waitFor();
    return {
      address: await page.locator('.sheet .path.big').first().innerText(),
      code: (await page.locator('.sheet .path', { hasText: /^code: / }).innerText()).slice(6),
    };
  }
  // The QR image read back by a real decoder, from a screenshot of it.
  async function qrText(page) {
    const dir = mkdtempSync(join(tmpdir(), 'kiv-qr-'));
    try {
      const file = join(dir, 'qr.png');
      await page.locator('.sheet .qr canvas').screenshot({ path: file });
      const r = spawnSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      return r.stdout.replace(/\n$/, '');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  async function typeCode(page, address, code) {
    await page.locator('.sheet label', { hasText: 'Address' }).locator('input').fill(address);
    await page.locator('.sheet label', { hasText: 'Code' }).locator('input').fill(code);
    await page.locator('.sheet button.joinGo').click();
  }

  test('page A shows a code, page B types it, and both hold the union', async () => {
    const pa = await openPage(browser, a);
    const pb = await openPage(browser, b);
    await openSync(pa.page);
    await pa.page.locator('.sheet button', { hasText: 'Show a code' }).first().click();
    const shown = await shownCode(pa.page);
    assert.equal(shown.address, 'http://' + LAN + ':8766');
    assert.match(shown.code, /^[0-9a-f]{32}$/);
    assert.match(await pa.page.locator('.sheet').innerText(), /Scan with the phone's camera, or on the other device choose Scan or type a code and enter:/);
    await hostMsg(pa.page).filter({ hasText: 'Waiting for the other device...' }).waitFor();
    assert.equal(await qrText(pa.page), 'kiv://sync?host=' + LAN + '%3A8766&token=' + shown.code);

    // Shown again while it waits: the same code.
    await pa.page.locator('.sheet button', { hasText: 'Close' }).click();
    await openSync(pa.page);
    await pa.page.locator('.sheet button', { hasText: 'Show a code' }).first().click();
    await hostMsg(pa.page).filter({ hasText: 'This code is still waiting. Scan it.' }).waitFor();
    assert.equal((await shownCode(pa.page)).code, shown.code);

    await openSync(pb.page);
    await pb.page.locator('.sheet button', { hasText: 'Scan or type a code' }).click();
    assert.match(await pb.page.locator('.sheet').innerText(), /On the other device, choose Show a code\. Type its address and code here\./);
    assert.equal(await pb.page.locator('.sheet label', { hasText: 'Address' }).locator('input').inputValue(), 'http://');
    await typeCode(pb.page, shown.address, shown.code);
    await hostMsg(pb.page).filter({ hasText: 'Synced. Both devices now have the same items.' }).waitFor();
    await hostMsg(pa.page).filter({ hasText: 'Synced. Both devices now have the same items.' }).waitFor();
    for (const k of [a, b]) {
      const out = k.cli(['reading']).out;
      assert.match(out, /from-a/);
      assert.match(out, /from-b/);
    }
    // The view reloaded after the sync.
    await pb.page.locator('#list .row', { hasText: 'from-a' }).waitFor();
    for (const p of [pa, pb]) {
      assert.deepEqual(errors(p), []);
      assert.deepEqual(onlyLoopback(p.seen, p === pa ? a : b), []);
      await p.context.close();
    }
  });

  test('one tag: the counts are asked first, and both pages say what crossed', async () => {
    // After the whole sync above, so each side has its own part of the tag.
    a.cli(['-v', 'a work note', 'work']);
    a.cli(['-v', 'filed twice', 'work', 'home']);
    b.cli(['-v', 'from b', 'work']);
    b.cli(['-v', 'a work note', 'elsewhere']);
    const pa = await openPage(browser, a, { hash: '#tags' });
    const pb = await openPage(browser, b);
    const work = pa.page.locator('#list .tagrow', { has: pa.page.locator('.k', { hasText: /^work$/ }) });
    await work.locator('button.act').click();
    await pa.page.locator('#menu button', { hasText: 'Sync this tag' }).click();
    await pa.page.locator('.sheet h2', { hasText: 'Sync work' }).waitFor();
    assert.equal(await pa.page.locator('.sheet label', { hasText: 'Tag' }).locator('input').inputValue(), 'work');
    await pa.page.locator('.sheet button', { hasText: 'Show a code' }).last().click();
    const shown = await shownCode(pa.page);
    assert.equal(pa.seen.dialogs[0].message, 'Sync work?\n\n2 items tagged work go to the other device, and its items tagged work come here.' +
      ' They arrive tagged work only; other tags stay where they are. Nothing is deleted on either device.' +
      ' This is one round: an item crossed off here later is not removed there.');
    const calls = apiCalls(pa.seen);
    assert.ok(calls.indexOf('GET /api/tag-count?tag=work') < calls.indexOf('POST /api/sync/host?tag=work'), calls.join('\n'));
    const text = await pa.page.locator('.sheet').innerText();
    assert.match(text, /Scan with the phone's camera, or on the other device choose Sync one tag, type work, then Type the code, and enter:/);
    assert.match(text, /tag: work/);
    assert.match(text, /Only the items tagged work\. Nothing is deleted\./);
    assert.equal(await qrText(pa.page), 'kiv://tag?host=' + LAN + '%3A8766&token=' + shown.code + '&tag=work');

    await openSync(pb.page);
    await pb.page.locator('.sheet button', { hasText: 'Sync one tag' }).click();
    await pb.page.locator('.sheet label', { hasText: 'Tag' }).locator('input').fill('work');
    await pb.page.locator('.sheet button', { hasText: 'Type the code' }).click();
    await pb.page.locator('.sheet h2', { hasText: 'Sync work' }).waitFor();
    const btext = await pb.page.locator('.sheet').innerText();
    assert.match(btext, /Type the code for work/);
    assert.match(btext, /On the other device, choose Sync one tag, type work and Show a code\. Type its address and code here\./);
    await typeCode(pb.page, shown.address, shown.code);
    await hostMsg(pb.page).filter({ hasText: /^Synced work\./ }).waitFor();
    assert.equal(pb.seen.dialogs[0].message, 'Sync one tag?\n\nYou typed the tag work; the other device (' + LAN + ':8766) must show the same tag.' +
      ' Its items tagged work come here, and your 1 item tagged work goes there.' +
      ' They arrive tagged work only; other tags stay where they are. Nothing is deleted on either device.');
    // Each side counts from where it stands.
    assert.equal(await hostMsg(pb.page).innerText(), 'Synced work. 1 arrived, 1 of yours gained the tag, 1 sent. Nothing was deleted.');
    await hostMsg(pa.page).filter({ hasText: /^Synced work\./ }).waitFor();
    assert.equal(await hostMsg(pa.page).innerText(), 'Synced work. 1 arrived, 2 sent. Nothing was deleted.');
    for (const p of [pa, pb]) {
      assert.deepEqual(errors(p), []);
      await p.context.close();
    }
  });

  test('a tag join at an address outside the home network asks first', async () => {
    const answers = [true, false];   // the tag confirmation... see below
    const pb = await openPage(browser, b, { onDialog: (d) => (/is not an address on a home or office network/.test(d.message()) ? answers.shift() : true) });
    await openSync(pb.page);
    await pb.page.locator('.sheet button', { hasText: 'Sync one tag' }).click();
    await pb.page.locator('.sheet label', { hasText: 'Tag' }).locator('input').fill('work');
    await pb.page.locator('.sheet button', { hasText: 'Type the code' }).click();
    // Declined: nothing is sent.
    answers.splice(0, answers.length, false);
    const from = pb.seen.requests.length;
    await typeCode(pb.page, 'http://' + FAR + ':8766', '0'.repeat(32));
    await eventually(() => pb.seen.dialogs.length >= 1);
    assert.equal(pb.seen.dialogs[0].message, 'http://' + FAR + ':8766 is not an address on a home or office network. Syncing sends your items tagged work to that computer.\n\nSync anyway?');
    assert.ok(!apiCalls(pb.seen, from).some((c) => c.startsWith('POST /api/sync/join')), apiCalls(pb.seen, from).join('\n'));

    // Confirmed: far=1 goes with the join, to a host that is not there.
    answers.splice(0, answers.length, true);
    const from2 = pb.seen.requests.length;
    await typeCode(pb.page, 'http://' + FAR + ':8766', '0'.repeat(32));
    await hostMsg(pb.page).filter({ hasText: "Couldn't connect. Check the address, the code and the tag: all three are shown on the other device." }).waitFor();
    assert.ok(apiCalls(pb.seen, from2).includes('POST /api/sync/join?tag=work&far=1'), apiCalls(pb.seen, from2).join('\n'));
    assert.deepEqual(errors(pb), []);
    await pb.context.close();
  });

  // Screenshots of the states a user meets, at a phone and a desktop size,
  // light and dark; the host of each round is joined by the other page.
  const sizes = [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]];
  for (const [sizeName, viewport] of sizes) {
    for (const scheme of ['light', 'dark']) {
      test('LAN sync screenshots ' + sizeName + ' ' + scheme, async () => {
        const pa = await openPage(browser, a, { viewport, colorScheme: scheme });
        const pb = await openPage(browser, b, { viewport, colorScheme: scheme });
        const problems = [];
        const take = async (p, what) => {
          await settled(p.page);
          await shot(p.page, 'lan-' + what + '-' + sizeName + '-' + scheme);
          problems.push(...(await layoutProblems(p.page)).map((x) => what + ': ' + x));
        };
        await openSync(pa.page);
        await pa.page.locator('.sheet button', { hasText: 'Show a code' }).first().click();
        const shown = await shownCode(pa.page);
        await take(pa, 'code-shown');
        await openSync(pb.page);
        await pb.page.locator('.sheet button', { hasText: 'Scan or type a code' }).click();
        await typeCode(pb.page, shown.address, 'f'.repeat(32));
        await hostMsg(pb.page).filter({ hasText: "Couldn't connect." }).waitFor();
        await take(pb, 'join-failed');
        await typeCode(pb.page, shown.address, shown.code);
        await hostMsg(pb.page).filter({ hasText: 'Synced.' }).waitFor();
        await take(pb, 'join-synced');
        await hostMsg(pa.page).filter({ hasText: 'Synced.' }).waitFor();
        await take(pa, 'host-synced');
        assert.deepEqual(problems, []);
        for (const p of [pa, pb]) {
          assert.deepEqual(errors(p), []);
          await p.context.close();
        }
      });
    }
  }

  test('the host page says when the other side only took, and when no device joined', async () => {
    const pa = await openPage(browser, a);
    await openSync(pa.page);
    await pa.page.locator('.sheet button', { hasText: 'Show a code' }).first().click();
    let shown = await shownCode(pa.page);
    // A device that takes this library without sending its own.
    const r = b.cli(['--import', shown.address, '--token', shown.code]);
    assert.equal(r.status, 0, r.err);
    await hostMsg(pa.page).filter({ hasText: 'Half done. Nothing was lost. Sync again to finish.' }).waitFor();

    // A tag host that only wrong codes reach gives up.
    await pa.page.locator('.sheet button', { hasText: 'Close' }).click();
    await openSync(pa.page);
    await pa.page.locator('.sheet button', { hasText: 'Sync one tag' }).click();
    await pa.page.locator('.sheet label', { hasText: 'Tag' }).locator('input').fill('work');
    await pa.page.locator('.sheet button', { hasText: 'Show a code' }).last().click();
    shown = await shownCode(pa.page);
    for (let i = 0; i < 16; i++) {
      const j = await fetch(b.url + 'api/sync/join?tag=work', { method: 'POST', body: shown.address + '\n' + 'f'.repeat(32) });
      assert.equal(await j.text(), 'could not connect or wrong token\n');
      if (!(await hostMsg(pa.page).innerText()).startsWith('Waiting')) break;
    }
    await hostMsg(pa.page).filter({ hasText: 'No device joined. The other device needs the same tag and the code shown here.' }).waitFor();
    assert.deepEqual(errors(pa), []);
    await pa.context.close();
  });

  test('a link too long for the QR code says so', async () => {
    const tag = 't'.repeat(60);
    a.cli(['-v', 'long tagged', tag]);
    const pa = await openPage(browser, a);
    await openSync(pa.page);
    await pa.page.locator('.sheet button', { hasText: 'Sync one tag' }).click();
    await pa.page.locator('.sheet label', { hasText: 'Tag' }).locator('input').fill(tag);
    await pa.page.locator('.sheet button', { hasText: 'Show a code' }).last().click();
    const shown = await shownCode(pa.page);
    await pa.page.locator('.sheet .qr', { hasText: '(QR unavailable)' }).waitFor();
    assert.equal(await pa.page.locator('.sheet .qr canvas').count(), 0);
    // The other device still types it.
    const r = b.cli(['--sync', shown.address, '--token', shown.code, '--just', tag]);
    assert.equal(r.status, 0, r.err);
    await hostMsg(pa.page).filter({ hasText: 'Synced ' + tag + '. 0 arrived, ' }).waitFor();
    assert.deepEqual(errors(pa), []);
    await pa.context.close();
  });
}
