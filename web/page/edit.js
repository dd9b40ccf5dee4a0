// The add and edit sheets.
'use strict';

// ---- adding and editing --------------------------------------------------

// A calendar button that reveals a day input; PICK(day) gets YYYY-MM-DD.
function calendar(pick) {
  const day = el('input', { type: 'date', 'aria-label': 'Remind me on a day', hidden: true });
  const btn = el('button', { type: 'button', class: 'icon', title: 'Remind me on a day', 'aria-label': 'Remind me on a day' },
    svgIcon('M4 10h16M9 3v4M15 3v4', true));
  btn.addEventListener('click', () => {
    day.hidden = !day.hidden;
    if (!day.hidden) { day.focus(); if (day.showPicker) { try { day.showPicker(); } catch (e) { /* no picker here */ } } }
  });
  day.addEventListener('change', () => { if (day.value) pick(day.value); });
  return { btn, day };
}
// A padlock drawn as lines, so it shows without any emoji font.
function lockIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const s = document.createElementNS(ns, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  s.setAttribute('class', 'lock');
  const r = document.createElementNS(ns, 'rect');
  for (const [k, v] of Object.entries({ x: 5, y: 11, width: 14, height: 10, rx: 2, class: 'stroke' })) r.setAttribute(k, v);
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', 'M8 11V8a4 4 0 0 1 8 0v3');
  p.setAttribute('class', 'stroke');
  s.append(r, p);
  return s;
}
function svgIcon(d, withBox) {
  const ns = 'http://www.w3.org/2000/svg';
  const s = document.createElementNS(ns, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  if (withBox) {
    const r = document.createElementNS(ns, 'rect');
    for (const [k, v] of Object.entries({ x: 4, y: 5, width: 16, height: 15, rx: 2, class: 'stroke' })) r.setAttribute(k, v);
    s.append(r);
  }
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', d);
  p.setAttribute('class', 'stroke');
  s.append(p);
  return s;
}
// Replaces the first due key in TEXT with due:DAY and drops the others.
function withDue(text, day) {
  const ks = normKeys(text).split(' ').filter(Boolean);
  const out = [];
  let put = false;
  for (const k of ks) {
    if (/^due:/i.test(k)) { if (!put) { out.push('due:' + day); put = true; } }
    else out.push(k);
  }
  if (!put) out.push('due:' + day);
  return out.join(' ') + ' ';
}
const tooLongTag = (keys) => splitKeys(keys).some((k) => utf8len(k) > 255);

function passwordField(label) {
  const input = el('input', { type: 'password', autocomplete: 'new-password', class: 'pw' });
  const show = el('button', { type: 'button', class: 'small' }, 'Show');
  show.addEventListener('click', () => {
    const hidden = input.type === 'password';
    input.type = hidden ? 'text' : 'password';
    show.textContent = hidden ? 'Hide' : 'Show';
  });
  return { input, node: el('label', { class: 'field' }, label, el('div', { class: 'row2' }, input, show)) };
}

function addSheet() {
  commitPending();
  const text = el('textarea', { placeholder: 'A link, a note, a number...', 'aria-label': 'Text' });
  const tags = el('input', { type: 'text', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
  const sugg = el('div', { class: 'chips', hidden: true });
  const project = st.project;
  let keepProject = !!project;
  const projChip = project ? el('span', { class: 'chip tagchip projtag' }, project,
    el('button', { type: 'button', class: 'chipx', 'aria-label': 'Remove ' + project, onclick: () => { keepProject = false; projChip.remove(); } }, '\u2715')) : null;
  const cal = calendar((day) => { tags.value = withDue(tags.value, day); });
  const lock = el('input', { type: 'checkbox', role: 'switch' });
  const pw1 = passwordField('Password');
  const pw2 = passwordField('Repeat password');
  const lockBox = el('div', { hidden: true, class: 'sheet-body' }, pw1.node, pw2.node,
    el('p', { class: 'warn' }, 'Forget this password and the note is gone for good.'));
  sheetBodyStyle(lockBox);
  lockBox.hidden = true;
  lock.addEventListener('change', () => { lockBox.hidden = !lock.checked; if (!lock.checked) { pw1.input.value = pw2.input.value = ''; } });
  const msg = el('div', { class: 'err', role: 'alert' });
  const save = el('button', { type: 'button', class: 'primary' }, 'Save');
  const body = el('div', null, text,
    el('label', { class: 'field' }, 'Tags', el('div', { class: 'row2' }, projChip, tags, cal.btn)),
    cal.day, sugg, el('div', { class: 'hint' }, 'Separate with spaces'),
    el('label', { class: 'switch' }, lock, 'Lock with a password'), lockBox, msg,
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', onclick: () => closeSheet(sheet, true) }, 'Cancel'), save));
  sheetBodyStyle(body);
  const dirty = () => text.value !== '' || tags.value !== '' || pw1.input.value !== '' || (project && !keepProject);
  const sheet = openSheet('New item', body, { up: true, dirty, save, onclose: () => stopSugg() });
  const stopSugg = suggest(tags, sugg, () => {});
  save.addEventListener('click', async () => {
    msg.textContent = '';
    const value = text.value;
    if (value.trim() === '') { msg.textContent = 'Type something first.'; return; }
    if (value.includes('\0')) { msg.textContent = "The text has a hidden character KIV can't store. Retype it and save again."; return; }
    const locked = lock.checked;
    if (locked && !pw1.input.value) { msg.textContent = 'Enter a password to lock it.'; return; }
    if (locked && pw1.input.value !== pw2.input.value) { msg.textContent = "The passwords don't match."; return; }
    const typed = normKeys(tags.value);
    if (tooLongTag(typed)) { msg.textContent = 'One of your tags is too long (max 255 letters, fewer in other alphabets).'; return; }
    if (locked && utf8len(value) > LOCKED_MAX) { msg.textContent = LOCKED_TOO_LONG; return; }
    const keys = normKeys((keepProject ? project + ' ' : '') + typed);
    const params = { keys };
    if (locked) params.enc = 1;
    const bodyText = locked ? pw1.input.value + '\n' + value : value;
    save.disabled = true;
    let r;
    try { r = await api('POST', 'put', params, bodyText); } catch (e) { msg.textContent = NO_REACH; save.disabled = false; return; }
    save.disabled = false;
    if (r.status === 413) { msg.textContent = r.text.trim(); return; }
    if (!r.ok) { msg.textContent = 'KIV did not save it (error ' + r.status + '). Your text is still here: copy it somewhere safe, then restart KIV.'; return; }
    closeSheet(sheet, true);
    let note = '';
    if (r.text.startsWith('merged')) note = 'Already saved. Moved to today.';
    else if (project && !keepProject) note = 'Saved outside ' + project;
    await setView('timeline');
    if (note) showNote(note);
    quietFolderSync();
  });
}
ui.fab.addEventListener('click', () => addSheet());

async function editSheet(rec, onchange) {
  commitPending();
  // The sheet opens only over the view it was asked from.
  const g = st.gen;
  const v = rec.value;
  let oldValue = v;
  let editable = !isLocked(v) && !v.startsWith('blobs/');
  let start = v;
  if (isDocValue(v)) {
    const d = rec.doc || decodeDoc(v);
    editable = false;
    if (d) {
      oldValue = d.path;
      try {
        const r = await api('GET', 'doc', { v: d.path });
        if (r.ok) { start = r.text.replace(/\r\n?/g, '\n'); editable = true; }
      } catch (e) { alert(NO_REACH); return; }
    }
  }
  let current;
  try {
    const r = await api('GET', 'keys', { id: rec.id });
    current = splitKeys(r.ok ? r.text.trim() : '');
  } catch (e) { alert(NO_REACH); return; }
  if (g !== st.gen) return;
  const chips = el('div', { class: 'chips' });
  let keys = current.slice();
  const drawChips = () => {
    chips.replaceChildren(...keys.map((k, i) => el('span', { class: 'chip tagchip' }, k,
      el('button', { type: 'button', class: 'chipx', 'aria-label': 'Remove ' + k, onclick: () => { keys.splice(i, 1); drawChips(); } }, '\u2715'))));
  };
  drawChips();
  const add = el('input', { type: 'text', class: 'addtag', placeholder: 'Add a tag (space or comma to add)', 'aria-label': 'Add a tag', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
  const sugg = el('div', { class: 'chips', hidden: true });
  const take = () => {
    for (const k of splitKeys(normKeys(add.value))) if (!keys.some((x) => x === k)) keys.push(k);
    add.value = '';
    drawChips();
  };
  add.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ',' || e.key === ' ') { e.preventDefault(); take(); }
  });
  add.addEventListener('blur', () => { if (add.value.trim()) take(); });
  const cal = calendar((day) => { keys = splitKeys(withDue(keys.join(' '), day)); drawChips(); });
  const text = editable
    ? el('textarea', { 'aria-label': 'Text', value: start })
    : el('div', { class: 'hint' }, isLocked(v) ? 'Locked: the text stays as it is.' : 'This text cannot be edited here.');
  const msg = el('div', { class: 'err', role: 'alert' });
  const save = el('button', { type: 'button', class: 'primary' }, 'Save');
  const body = el('div', null, text, el('div', { class: 'field' }, 'Tags', chips),
    el('div', { class: 'row2' }, add, cal.btn), cal.day, sugg, msg,
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', onclick: () => closeSheet(sheet, true) }, 'Cancel'), save));
  sheetBodyStyle(body);
  if (editable) text.value = start;
  const dirty = () => (editable && text.value !== start) || add.value !== '' || keys.join(' ') !== current.join(' ');
  const sheet = openSheet('Edit', body, { up: true, dirty, save, onclose: () => stopSugg() });
  const stopSugg = suggest(add, sugg, () => take());
  save.addEventListener('click', async () => {
    msg.textContent = '';
    if (add.value.trim()) take();
    if (keys.some((k) => utf8len(k) > 255)) { msg.textContent = 'One of your tags is too long (max 255 letters, fewer in other alphabets).'; return; }
    // An emptied text cannot be stored; saving the tags alone and closing
    // would look as if the text had been saved too.
    if (editable && text.value !== start && text.value.trim() === '') { msg.textContent = 'Type something first.'; return; }
    save.disabled = true;
    try {
      const r0 = await api('GET', 'keys', { id: rec.id });
      const now = splitKeys(r0.ok ? r0.text.trim() : '');
      const removed = now.filter((k) => !keys.some((x) => sameKey(x, k)));
      const added = keys.filter((k) => !now.some((x) => sameKey(x, k)));
      const change = removed.map((k) => '-' + k).concat(added).join(' ');
      if (change) {
        const r = await api('POST', 'update', { id: rec.id, keys: change });
        if (!r.ok) { save.disabled = false; alert(r.text.trim() || "Couldn't update the tags."); return; }
      }
      if (editable && text.value !== start) {
        const r = await api('POST', 'setvalue', { id: rec.id }, oldValue + '\n' + text.value);
        if (!r.ok) { save.disabled = false; alert(r.text.trim() || "Couldn't update the text."); return; }
      }
    } catch (e) { save.disabled = false; alert(NO_REACH); return; }
    closeSheet(sheet, true);
    if (onchange) onchange(); else reload();
    quietFolderSync();
  });
}
