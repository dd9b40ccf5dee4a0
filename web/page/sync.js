// The Sync & backup sheet: LAN sync by code (the whole library or one tag),
// backup files, bookmark imports and the shared folder.
'use strict';

// ---- sync & backup -------------------------------------------------------

const SYNC_POLL_MS = 1500;
const FOLDER_TOAST_MS = 6000;
const TAG_RULE = 'One tag of at most 255 bytes: no space, comma or |, no leading -, and not a due: tag.';
const SYNCED_ALL = 'Synced. Both devices now have the same items.';
const HALF_DONE = 'Half done. Nothing was lost. Sync again to finish.';
const WRONG_ADDRESS = 'That address looks wrong. Use http://host:port.';
const FOLDER_TEXTS = {
  'no such folder': 'No such folder. Create it first, or check the drive is plugged in.',
  'not a folder': 'That path is a file, not a folder.',
  'cannot read that folder': 'That folder cannot be read. Check the drive and permissions.',
  'folder empty': 'That folder holds no device copies at all, though we have synced with it before. The drive may not be mounted, or it was emptied or replaced.',
  'cannot write': 'Merged what was there, but could not write into that folder: it may be read-only or full.',
  'newer bundles': "Nothing could be read from that folder. This device's items were written there, but every copy in it comes from a newer KIV. Update this device: until you do, the other devices' items cannot arrive here.",
  'damaged bundles': "Nothing could be read from that folder. This device's items were written there, but the other copies are damaged or half-written. If another device is writing right now, sync again in a moment.",
  'open to others': 'Other users can write into that folder, and any of them could plant items this library would take in. Make the folder yours alone (chmod o-w), or sync with it anyway.',
};
// The answers after which the user may sync anyway (force=1).
const FOLDER_FORCE = new Set(['folder empty', 'open to others']);

const sync = {
  folder: '',        // the saved sync folder
  lastFail: '',      // the folder-sync failure last shown in the toast
  folderRun: null,   // the folder sync being run, if any
  host: null,        // while a code is shown: {address, code, tag}
  poll: 0,           // the status poll timer
  sheet: null,       // the open sync sheet's parts
};

const syncTagOk = (t) => oneTagOk(t) && !/^due:/i.test(t);
const noScheme = (a) => a.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/+$/, '');
const goesGo = (n) => (n === 1 ? ' goes' : ' go');
function lockedPart(locked) {
  if (!locked) return '';
  return '\n\n' + (locked === 1 ? '1 locked item stays here.' : locked + ' locked items stay here.');
}
const arrival = (tag) => ' They arrive tagged ' + tag + ' only; other tags stay where they are. Nothing is deleted on either device.';
function hostConfirmText(tag, items, locked) {
  let t = 'Sync ' + tag + '?\n\n';
  if (items > 0) {
    t += plural(items, 'item') + ' tagged ' + tag + goesGo(items) + ' to the other device, and its items tagged ' + tag + ' come here.' +
      arrival(tag) + ' This is one round: an item crossed off here later is not removed there.';
  } else {
    t += 'You have no items tagged ' + tag + ', so nothing goes from here. The other device\'s items tagged ' + tag + ' come here, tagged ' + tag + ' only. Nothing is deleted on either device.';
  }
  return t + lockedPart(locked);
}
function joinConfirmText(tag, address, items, locked) {
  let t = 'Sync one tag?\n\nYou typed the tag ' + tag + '; the other device (' + noScheme(address) + ') must show the same tag. Its items tagged ' + tag + ' come here';
  if (items > 0) t += ', and your ' + plural(items, 'item') + ' tagged ' + tag + goesGo(items) + ' there.' + arrival(tag);
  else t += ', tagged ' + tag + ' only. You have no items tagged ' + tag + ', so nothing goes from here. Nothing is deleted on either device.';
  return t + lockedPart(locked);
}
function farQuestion(address, tag) {
  return address + ' is not an address on a home or office network. Syncing sends ' + (tag ? 'your items tagged ' + tag : 'everything you saved') + ' to that computer.\n\nSync anyway?';
}
// The text for a finished tag sync: the numbers after "synced" or "merged"
// are items sent, items that arrived, own items that gained the tag.
function tagSyncedText(tag, answer) {
  const n = answer.trim().split(/\s+/).slice(1).map(Number);
  const [sent, came, gained] = [n[0] || 0, n[1] || 0, n[2] || 0];
  return 'Synced ' + tag + '. ' + came + ' arrived, ' + (gained ? gained + ' of yours gained the tag, ' : '') + sent + ' sent. Nothing was deleted.';
}
function syncLink(h) {
  return 'kiv://' + (h.tag ? 'tag' : 'sync') + '?host=' + encodeURIComponent(noScheme(h.address)) + '&token=' + h.code +
    (h.tag ? '&tag=' + encodeURIComponent(h.tag) : '');
}

// Commits the pending action and waits for a group delete being sent, so a
// sync carries everything the user already did.
async function settle() {
  commitPending();
  await st.committing;
  if (st.groupBusy) await st.groupBusy;
}

// ---- shared folder

async function loadSyncFolder() {
  try {
    const r = await api('GET', 'sync-folder');
    sync.folder = r.ok ? r.text.trim() : '';
  } catch (e) { sync.folder = ''; }
}
// One folder-sync pass. QUIET runs say nothing in the sheet; a failure goes
// to the toast only when it differs from the last one shown, until a pass
// succeeds. Resolves the message shown (null for success).
async function folderSync(path, opts = {}) {
  const sh = sync.sheet;
  const say = (t) => { if (!opts.quiet && sh) sh.folderMsg.textContent = t; };
  if (sh && !opts.quiet) sh.forceBtn.hidden = true;
  if (!path) { say('Enter a folder path.'); return 'Enter a folder path.'; }
  say('Syncing...');
  let r;
  try { r = await api('POST', 'sync-folder', opts.force ? { force: 1 } : null, path); } catch (e) { r = { ok: false, text: '' }; }
  if (r.ok && r.text.startsWith('synced')) {
    sync.folder = path;
    sync.lastFail = '';
    say('Synced.');
    return null;
  }
  const word = r.text.trim();
  const msg = FOLDER_TEXTS[word] || 'Sync failed.';
  say(msg);
  if (sh && !opts.quiet && FOLDER_FORCE.has(word)) sh.forceBtn.hidden = false;
  if (msg !== sync.lastFail) {
    sync.lastFail = msg;
    if (!st.pending) toast(msg, false, FOLDER_TOAST_MS);
  }
  return msg;
}
// The quiet run after a change: one at a time, and only with a saved folder.
function quietFolderSync() {
  if (!sync.folder || sync.folderRun) return sync.folderRun || Promise.resolve();
  sync.folderRun = folderSync(sync.folder, { quiet: true }).finally(() => { sync.folderRun = null; });
  return sync.folderRun;
}

// ---- the sheet

function stopPolling() { clearTimeout(sync.poll); sync.poll = 0; }

// Opens the sheet; opts.tag opens the tag pane with that tag ("Sync this tag").
function syncSheet(opts = {}) {
  commitPending();
  stopPolling();
  const pane = (...kids) => { const d = el('div', { class: 'pane' }, ...kids); sheetBodyStyle(d); return d; };
  const title = el('h2', null, 'Sync & backup');

  // Choice pane.
  const folderIn = el('input', { type: 'text', placeholder: '/path/to/shared/folder', 'aria-label': 'Shared folder', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false', value: sync.folder });
  const folderMsg = el('div', { class: 'msg', role: 'status' });
  const forceBtn = el('button', { type: 'button', class: 'secondary', hidden: true }, 'Sync with it anyway');
  const fileMsg = el('div', { class: 'msg', role: 'status' });
  const bundleIn = el('input', { type: 'file', accept: '.kivb', hidden: true });
  const linksIn = el('input', { type: 'file', accept: '.csv,.html,.htm', multiple: true, hidden: true });
  const choice = pane(
    el('p', null, 'Both devices end up with the same items. One shows a code, the other scans or types it. Same Wi-Fi.'),
    el('div', { class: 'buttons start' },
      el('button', { type: 'button', class: 'primary', onclick: () => startHost('') }, 'Show a code'),
      el('button', { type: 'button', class: 'secondary', onclick: () => openJoin('') }, 'Scan or type a code'),
      el('button', { type: 'button', class: 'secondary', onclick: () => openTag('') }, 'Sync one tag')),
    el('h3', null, 'Backup file'),
    el('div', { class: 'buttons start' },
      el('a', { class: 'secondary button', href: '/api/export-bundle', download: 'kiv-export.kivb' }, 'Export'),
      el('button', { type: 'button', class: 'secondary', onclick: () => bundleIn.click() }, 'Import'),
      el('button', { type: 'button', class: 'secondary', onclick: () => linksIn.click() }, 'Import bookmarks')),
    bundleIn, linksIn, fileMsg,
    el('h3', null, 'Shared folder'),
    el('div', { class: 'row2' }, folderIn,
      el('button', { type: 'button', class: 'primary folderGo', onclick: () => folderSync(folderIn.value.trim()) }, 'Sync')),
    folderMsg, forceBtn);
  forceBtn.addEventListener('click', () => folderSync(folderIn.value.trim(), { force: true }));
  folderIn.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); folderSync(folderIn.value.trim()); } });

  // Tag pane.
  const tagIn = el('input', { type: 'text', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false', value: opts.tag || '' });
  const tagMsg = el('div', { class: 'err', role: 'alert' });
  const tagPane = pane(
    el('label', { class: 'field' }, 'Tag', tagIn),
    el('div', { class: 'hint' }, 'The same tag on both devices. Use a new one to hand over a few items.'),
    tagMsg,
    el('div', { class: 'buttons start' },
      el('button', { type: 'button', class: 'secondary', onclick: () => tagGo(false) }, 'Type the code'),
      el('button', { type: 'button', class: 'primary', onclick: () => tagGo(true) }, 'Show a code')));

  // Host pane.
  const hostHelp = el('p');
  const hostAddr = el('div', { class: 'path big' });
  const hostCode = el('div', { class: 'path big' });
  const hostTag = el('div', { class: 'path' });
  const hostOnly = el('p', { class: 'hint' });
  const qrBox = el('div', { class: 'qr' });
  const hostMsg = el('div', { class: 'msg', role: 'status' });
  const hostPane = pane(hostHelp, hostAddr, hostCode, hostTag, hostOnly, qrBox, hostMsg);

  // Join pane.
  const joinHead = el('h3');
  const addrIn = el('input', { type: 'text', value: 'http://', inputmode: 'url', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
  const codeIn = el('input', { type: 'text', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
  const joinHelp = el('p', { class: 'hint' });
  const joinMsg = el('div', { class: 'msg', role: 'status' });
  const joinBtn = el('button', { type: 'button', class: 'primary joinGo' }, 'Sync');
  const joinPane = pane(joinHead, el('label', { class: 'field' }, 'Address', addrIn), el('label', { class: 'field' }, 'Code', codeIn),
    joinHelp, joinMsg, el('div', { class: 'buttons start' }, joinBtn));
  joinBtn.addEventListener('click', () => join());
  codeIn.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); join(); } });

  const closeBtn = el('button', { type: 'button', class: 'secondary', onclick: () => closeSheet(sheet, true) }, 'Close');
  const body = el('div', null, choice, tagPane, hostPane, joinPane, el('div', { class: 'buttons' }, closeBtn));
  sheetBodyStyle(body);
  const sheet = openSheet('Sync & backup', body, { up: true, onclose: () => { stopPolling(); if (sync.sheet === sh) sync.sheet = null; } });
  // The sheet's own title element, so tag mode can rename it.
  sheet.card.querySelector('h2').replaceWith(title);
  const sh = sync.sheet = { sheet, folderMsg, forceBtn, tag: '' };

  const show = (p) => { for (const x of [choice, tagPane, hostPane, joinPane]) x.hidden = x !== p; };
  const tagMode = (tag) => {
    sh.tag = tag;
    title.textContent = tag ? 'Sync ' + tag : 'Sync & backup';
    sheet.card.setAttribute('aria-label', title.textContent);
  };
  function openTag(tag) {
    tagIn.value = tag;
    tagMsg.textContent = '';
    show(tagPane);
    setTimeout(() => tagIn.focus(), 0);
  }
  // The tag checked in the page, then by the server: its counts, or null
  // (the rule shown).
  async function tagCounts(tag) {
    if (!syncTagOk(tag)) { tagMsg.textContent = TAG_RULE; return null; }
    let r;
    try { r = await api('GET', 'tag-count', { tag }); } catch (e) { tagMsg.textContent = NO_REACH; return null; }
    const m = /^(\d+) (\d+)/.exec(r.text);
    if (!r.ok || !m) { tagMsg.textContent = TAG_RULE; return null; }
    return { items: +m[1], locked: +m[2] };
  }
  async function tagGo(host) {
    const tag = tagIn.value.trim();
    tagMsg.textContent = '';
    if (!host) {
      if (!syncTagOk(tag)) { tagMsg.textContent = TAG_RULE; return; }
      tagMode(tag);
      openJoin(tag);
      return;
    }
    const c = await tagCounts(tag);
    if (!c) return;
    if (!confirm(hostConfirmText(tag, c.items, c.locked))) return;
    tagMode(tag);
    startHost(tag);
  }

  function showHost(h, note) {
    show(hostPane);
    hostHelp.textContent = h.tag
      ? 'Scan with the phone\'s camera, or on the other device choose Sync one tag, type ' + h.tag + ', then Type the code, and enter:'
      : 'Scan with the phone\'s camera, or on the other device choose Scan or type a code and enter:';
    hostAddr.textContent = h.address;
    hostCode.textContent = 'code: ' + h.code;
    hostTag.textContent = h.tag ? 'tag: ' + h.tag : '';
    hostTag.hidden = !h.tag;
    hostOnly.textContent = h.tag ? 'Only the items tagged ' + h.tag + '. Nothing is deleted.' : '';
    hostOnly.hidden = !h.tag;
    const code = kivQr.encode(syncLink(h));
    if (code) {
      const canvas = el('canvas', { role: 'img', 'aria-label': 'QR code of the sync link' });
      kivQr.draw(canvas, code);
      qrBox.replaceChildren(canvas);
    } else {
      qrBox.replaceChildren(el('div', { class: 'hint' }, '(QR unavailable)'));
    }
    hostMsg.textContent = note || 'Waiting for the other device...';
    poll(h);
  }
  function poll(h) {
    stopPolling();
    sync.poll = setTimeout(async () => {
      if (sync.sheet !== sh) return;
      let word = 'waiting';
      try { const r = await api('GET', 'sync/status'); if (r.ok) word = r.text.trim(); } catch (e) { /* asked again */ }
      if (sync.sheet !== sh) return;
      if (word === 'waiting') { poll(h); return; }
      sync.host = null;
      let text;
      if (h.tag && word.startsWith('synced')) text = tagSyncedText(h.tag, word);
      else if (h.tag && word === 'timeout') text = 'No device joined. The other device needs the same tag and the code shown here.';
      else if (word === 'synced') text = SYNCED_ALL;
      else if (word === 'half') text = HALF_DONE;
      else if (word === 'again') text = 'Almost done. Sync once more to finish.';
      else text = 'That code expired before anyone joined. Press Show a code again for a fresh one.';
      hostMsg.textContent = text;
      qrBox.replaceChildren();
      if (word !== 'timeout') reload();
    }, SYNC_POLL_MS);
  }
  async function startHost(tag) {
    if (!tag) tagMode('');
    show(hostPane);
    hostHelp.textContent = '';
    for (const n of [hostAddr, hostCode, hostTag, hostOnly]) n.textContent = '';
    qrBox.replaceChildren();
    hostMsg.textContent = 'Starting...';
    await settle();
    let r;
    try { r = await api('POST', 'sync/host', tag ? { tag } : null); } catch (e) { r = { status: 0, ok: false, text: '' }; }
    if (sync.sheet !== sh) return;
    if (r.status === 409) {
      let word = '';
      try { const s = await api('GET', 'sync/status'); word = s.text.trim(); } catch (e) { /* as not waiting */ }
      if (word === 'waiting' && sync.host && sync.host.tag === tag) { showHost(sync.host, 'This code is still waiting. Scan it.'); return; }
      hostMsg.textContent = 'A sync started here a moment ago is still running. Let it finish, then press Show a code again.';
      return;
    }
    const ls = lines(r.text);
    if (!r.ok || ls.length < 2 || !/^http:\/\//.test(ls[0])) { hostMsg.textContent = "Couldn't start a sync. Try again in a moment."; return; }
    sync.host = { address: ls[0], code: ls[1], tag };
    showHost(sync.host);
  }

  function openJoin(tag) {
    if (!tag) tagMode('');
    show(joinPane);
    joinHead.textContent = tag ? 'Type the code for ' + tag : '';
    joinHead.hidden = !tag;
    joinHelp.textContent = tag
      ? 'On the other device, choose Sync one tag, type ' + tag + ' and Show a code. Type its address and code here.'
      : 'On the other device, choose Show a code. Type its address and code here.';
    joinMsg.textContent = '';
    setTimeout(() => addrIn.focus(), 0);
  }
  async function join() {
    const tag = sh.tag;
    const address = addrIn.value.trim();
    const code = codeIn.value.trim();
    joinMsg.textContent = '';
    if (!address || address === 'http://' || !code) { joinMsg.textContent = 'Enter an address and a code.'; return; }
    let far = false;
    try {
      if (tag) {
        const l = await api('GET', 'sync/local', { url: address });
        const word = l.text.trim();
        if (word !== 'local' && word !== 'far') { joinMsg.textContent = WRONG_ADDRESS; return; }
        if (word === 'far') {
          if (!confirm(farQuestion(address, tag))) return;
          far = true;
        }
        const c = await api('GET', 'tag-count', { tag });
        const m = /^(\d+) (\d+)/.exec(c.text);
        if (!c.ok || !m) { joinMsg.textContent = TAG_RULE; return; }
        if (!confirm(joinConfirmText(tag, address, +m[1], +m[2]))) return;
      }
      joinMsg.textContent = 'Syncing...';
      joinBtn.disabled = true;
      await settle();
      const send = () => api('POST', 'sync/join', Object.assign(tag ? { tag } : {}, far ? { far: 1 } : {}), address + '\n' + code);
      let r = await send();
      if (r.text.trim() === 'not local' && !far) {
        if (!confirm(farQuestion(address, tag))) { joinMsg.textContent = ''; return; }
        far = true;
        r = await send();
      }
      const word = r.text.trim();
      let text;
      if (tag && r.ok && word.startsWith('merged')) text = tagSyncedText(tag, word);
      else if (!tag && r.ok && word === 'merged') text = SYNCED_ALL;
      else if (word === 'half') text = HALF_DONE;
      else if (word === 'bad url') text = WRONG_ADDRESS;
      else if (tag) text = "Couldn't connect. Check the address, the code and the tag: all three are shown on the other device.";
      else text = "Couldn't connect. Check both devices are on the same Wi-Fi and the code is still showing.";
      joinMsg.textContent = text;
      if (word.startsWith('merged') || word === 'half') reload();
    } catch (e) {
      joinMsg.textContent = NO_REACH;
    } finally {
      joinBtn.disabled = false;
    }
  }

  bundleIn.addEventListener('change', async () => {
    const f = bundleIn.files[0];
    bundleIn.value = '';
    if (!f) return;
    fileMsg.textContent = '';
    let r;
    try { r = await api('POST', 'import-bundle', null, await f.arrayBuffer()); } catch (e) { r = { ok: false, text: '' }; }
    if (r.ok && r.text.startsWith('merged')) {
      closeSheet(sheet, true);
      await reload();
      showNote('Imported.');
      return;
    }
    fileMsg.textContent = "Couldn't read that file. Pick one made with Export.";
  });
  linksIn.addEventListener('change', async () => {
    const files = [...linksIn.files];
    linksIn.value = '';
    if (!files.length) return;
    closeSheet(sheet, true);
    await importLinkFiles(files);
  });

  if (opts.tag !== undefined) { tagMode(''); openTag(opts.tag); } else show(choice);
  if (opts.tag) tagMode(opts.tag);
}

// Posts each chosen bookmarks or link-list file, then says what came in.
async function importLinkFiles(files) {
  let read = 0, fresh = 0, key = '';
  const failures = [];
  for (const f of files) {
    let r;
    try { r = await api('POST', 'import-links', null, await f.arrayBuffer()); } catch (e) { failures.push(f.name + ': ' + "Couldn't reach KIV."); continue; }
    const w = r.text.trim().split(/\s+/);
    if (r.ok && w[0] === 'imported') {
      read += +w[1] || 0;
      fresh += +w[5] || 0;
      if (w[7]) key = w[7];
    } else {
      failures.push(f.name + ': ' + (r.text.trim() || 'import failed'));
    }
  }
  const tail = failures.length ? '\n\n' + failures.join('\n') : '';
  if (!read) { alert(failures.length ? failures.join('\n') : 'No links found in the file.'); return; }
  if (key) { ui.q.value = key; st.noProjectOnce = true; }
  await setView('recall', { text: key });
  const old = read - fresh;
  alert((fresh ? 'Imported ' + plural(fresh, 'link') + (key ? " under '" + key + "'" : '') + (old > 0 ? ' (' + old + ' already here)' : '') + '.'
    : 'Nothing new. These links are already here.') + tail);
  quietFolderSync();
}
// "Import bookmarks" outside the sheet (the empty-index card): a file
// picker of its own.
function pickLinkFiles() {
  const inp = el('input', { type: 'file', accept: '.csv,.html,.htm', multiple: true, hidden: true });
  inp.addEventListener('change', () => { const files = [...inp.files]; inp.remove(); if (files.length) importLinkFiles(files); });
  document.body.append(inp);
  inp.click();
}
