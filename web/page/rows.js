// How one stored value and one record show in a list: locked values, documents,
// links and the path mark, the row and its actions, due actions.
'use strict';

// ---- showing a value -----------------------------------------------------

// Copies TEXT; BTN reads "copied" for 1,200 ms, then DONE (if any) runs.
async function copyText(text, btn, done) {
  try {
    await navigator.clipboard.writeText(text);
    if (btn) {
      const was = btn.textContent;
      btn.textContent = 'copied';
      setTimeout(() => { btn.textContent = was; if (done) done(); }, 1200);
    } else if (done) done();
  } catch (e) {
    if (done) done();
    alert("Can't copy here. Select the text and copy it yourself.");
  }
}

// The value part of a row, as a node. rec.value is the value as served.
function valueNode(rec) {
  const v = rec.value;
  const box = el('div', { class: 'val' });
  // A list of nodes (possibly empty), so it can be spread into append().
  // The cloud mark shows once the server says the path is not here.
  const path = localPath(v);
  const cloud = () => {
    if (!path) return [];
    const mark = el('span', { class: 'cloud', title: CLOUD_TITLE, hidden: true }, ' \u2601');
    notHere(path).then((gone) => { if (gone) mark.hidden = false; });
    return [mark];
  };
  if (isLocked(v)) {
    const locked = () => {
      box.replaceChildren(lockIcon(), ' locked ', el('button', { type: 'button', class: 'small', onclick: unlock }, 'Unlock'), ...cloud());
    };
    const unlock = () => {
      const pw = el('input', { type: 'password', placeholder: 'Password', 'aria-label': 'Password', autocomplete: 'off', class: 'pw' });
      const msg = el('div', { class: 'err', role: 'alert' });
      const back = () => { pw.value = ''; locked(); };
      const show = async () => {
        if (!pw.value) return;
        const body = pw.value + '\n' + v;
        pw.value = '';
        let r;
        try { r = await api('POST', 'reveal', null, body); } catch (e) { msg.textContent = NO_REACH; return; }
        if (!box.isConnected) return;
        if (!r.ok || r.text === '') {
          pw.value = '';
          msg.textContent = 'Wrong password. Try again.';
          pw.focus();
          return;
        }
        const clear = r.text;
        const out = el('div', { class: 'val' }, linkified(clear));
        box.replaceChildren(out, el('div', { class: 'inline' },
          el('button', { type: 'button', class: 'small', onclick: (e) => copyText(clear, e.currentTarget) }, 'copy'),
          el('button', { type: 'button', class: 'small', onclick: locked }, 'hide')));
      };
      pw.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') { e.preventDefault(); show(); }
        if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); back(); }
      });
      box.replaceChildren(el('div', { class: 'inline' }, pw,
        el('button', { type: 'button', class: 'small', onclick: show }, 'Show'),
        el('button', { type: 'button', class: 'small', onclick: back }, 'cancel')), msg);
      pw.focus();
    };
    locked();
    return box;
  }
  if (isDocValue(v)) {
    const d = decodeDoc(v);
    if (d) {
      rec.doc = d;
      box.append(el('pre', { class: 'doc' }, linkified(d.text)));
      return box;
    }
  }
  box.append(linkified(v), ...cloud());
  return box;
}

// Keys of the form due:YYYY[-MM[-DD]] whose day has come.
function dueKeys(keys) {
  const today = localDay(new Date());
  return splitKeys(keys).filter((k) => {
    const m = /^due:(\d{4}|\d{4}-\d{2}|\d{4}-\d{2}-\d{2})$/i.exec(k);
    return m && m[1] <= today.slice(0, m[1].length);
  });
}
function timeOf(ts) {
  if (ts.length <= 10) return '';
  const d = new Date(ts);
  if (isNaN(d)) return '';
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

// One record row. opts: {recent: shows the time, due: offers Done/Later,
// onchange(): after an edit or a due action}.
function rowNode(rec, opts = {}) {
  const row = el('div', { class: 'row', 'data-id': rec.id });
  const val = valueNode(rec);
  // A row whose keys are not known gets no keys line rather than a wrong
  // "(no tags)".
  let meta = rec.keys === null ? '' : (shownKeys(rec.keys) || '(no tags)');
  if (opts.recent) {
    const t = timeOf(rec.time || '');
    if (t) meta = t + ' \u00b7 ' + meta;
  }
  const btn = el('button', { type: 'button', class: 'icon act', 'aria-label': 'Actions', title: 'Actions', 'aria-haspopup': 'menu' }, '\u22ee');
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    const items = [];
    if (!isLocked(rec.value)) {
      items.push({ label: 'copy', stay: true, fn: (b) => copyText(rec.doc ? rec.doc.text : rec.value, b, () => { if (menuAnchor === btn) closeMenu(); }) });
    }
    const due = rec.keys ? dueKeys(rec.keys) : [];
    if (due.length) {
      items.push({ label: 'Done', fn: () => dueDone(rec, row, due, opts) });
      items.push({ label: 'Later', fn: () => dueLater(rec, row, due, opts) });
    }
    items.push({ label: 'edit', fn: () => editSheet(rec, opts.onchange) });
    items.push({ label: '\u2715 delete', danger: true, fn: () => deleteOne(rec, row) });
    openMenu(btn, items);
  });
  row.append(el('div', { class: 'body' }, val, clampLong(val, rec), meta ? el('div', { class: 'meta' }, meta) : null), btn);
  return row;
}

// A long value or document shows its first lines and a "more" button (the
// button, or null). Whether the text really overflows is known once the row
// is laid out; a text that fits then loses both.
const CLAMP_CHARS = 200;
// A locked value is never clamped: it is short until unlocked.
function clampLong(val, rec) {
  if (isLocked(rec.value)) return null;
  const target = val.querySelector(':scope > pre.doc') || val;
  const text = target.textContent;
  if (text.length < CLAMP_CHARS && text.split('\n').length <= 6) return null;
  target.classList.add('clamp');
  const btn = el('button', { type: 'button', class: 'link clampbtn', 'aria-expanded': 'false' }, 'more');
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    const open = !target.classList.toggle('clamp');
    btn.textContent = open ? 'less' : 'more';
    btn.setAttribute('aria-expanded', String(open));
  });
  requestAnimationFrame(() => {
    if (target.classList.contains('clamp') && target.clientHeight > 0 && target.scrollHeight <= target.clientHeight + 1) {
      target.classList.remove('clamp');
      btn.remove();
    }
  });
  return btn;
}

function deleteOne(rec, row) {
  const rows = [...ui.list.querySelectorAll('.row[data-id="' + rec.id + '"]')];
  // A record that is already gone (404) is as good as deleted.
  undoable('Deleted', rows.length ? rows : [row],
    () => sendAction('POST', 'del', { id: rec.id }, 'cannot delete', (r) => r.status === 404), null);
}

function dueDone(rec, row, due, opts) {
  const view = st.view;
  undoable('Done', [row], async () => {
    const ok = await sendAction('POST', 'update', { id: rec.id, keys: due.map((k) => '-' + k).join(' ') }, "Couldn't update the tags.");
    // Committed by a switch to another view: that view loads on its own.
    if (ok && opts.onchange && st.view === view) opts.onchange();
    return ok;
  }, null);
}
function dueLater(rec, row, due, opts) {
  // Asked again, the row keeps its one day input.
  const shown = row.querySelector('.later input');
  if (shown) { shown.focus(); return; }
  const day = el('input', { type: 'date', 'aria-label': 'Remind me on a day', min: localDay(new Date()) });
  const line = el('div', { class: 'inline later' }, 'Later: ', day);
  row.querySelector('.body').append(line);
  day.addEventListener('change', async () => {
    if (!day.value) return;
    const keys = due.map((k) => '-' + k).concat('due:' + day.value).join(' ');
    try {
      const r = await api('POST', 'update', { id: rec.id, keys });
      if (!r.ok) alert(r.text.trim() || "Couldn't update the tags.");
    } catch (e) { alert(NO_REACH); }
    if (opts.onchange) opts.onchange();
  });
  day.focus();
  if (day.showPicker) { try { day.showPicker(); } catch (e) { /* needs a user gesture in some browsers */ } }
}
