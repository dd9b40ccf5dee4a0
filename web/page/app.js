// The page's behaviour. Everything the user stored (values, keys, document
// text, paths) reaches the DOM only through text nodes and attribute setters:
// nothing here builds markup from strings or assigns innerHTML.
'use strict';

(() => {
const PAGE = 100;          // rows per page in every list
const GROUP_PAGE = 500;    // ids per request when counting or deleting many
const UNDO_MS = 5000;
const UNDO_MANY_MS = 8000;
const NO_REACH = "Couldn't reach KIV. Check it is still running, then try again.";
const LOCKED_MAX = 6000;
const LOCKED_TOO_LONG = 'A locked note holds about 6000 letters, fewer in other alphabets. Split it, or save it without a password.';
const CLOUD_TITLE = 'Not on this device: open it on the desktop, or mount that disk.';
const DROP_DRAFT = 'Close and drop what you typed?';
const TYPE_PAUSE_MS = 300;   // a pause in typing this long runs the search

const $ = (id) => document.getElementById(id);
const ui = {
  counter: $('counter'), groupBtn: $('groupBtn'), moreBtn: $('moreBtn'),
  projChip: $('projChip'), projName: $('projName'), projClear: $('projClear'),
  q: $('q'), go: $('go'), sugg: $('sugg'), anyChip: $('anyChip'),
  dateWrap: $('dateWrap'), dateChip: $('dateChip'), dateText: $('dateText'), dateClear: $('dateClear'),
  range: $('range'), from: $('from'), to: $('to'),
  note: $('note'), list: $('list'), fab: $('fab'),
  toast: $('toast'), toastText: $('toastText'), toastUndo: $('toastUndo'),
  nav: $('nav'), menu: $('menu'), sheets: $('sheets'),
};

// ---- small helpers -------------------------------------------------------

// el('div', {class: 'x', onclick: f}, child, 'text', ...): children that are
// strings become text nodes; attributes are set with setAttribute or as
// event handlers, never parsed.
function el(tag, attrs, ...kids) {
  const n = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on')) n.addEventListener(k.slice(2), v);
      else if (k === 'text') n.textContent = v;
      else if (k === 'value') n.value = v;
      else if (k === 'disabled' || k === 'hidden' || k === 'checked') n[k] = !!v;
      else n.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of kids.flat()) {
    if (c === undefined || c === null || c === false) continue;
    n.append(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return n;
}
const plural = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');
const lower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());   // keys fold ASCII case only
const utf8len = (s) => new TextEncoder().encode(s).length;
const normKeys = (s) => s.replace(/,/g, ' ').trim().split(/\s+/).filter(Boolean).join(' ');
const splitKeys = (s) => (s ? s.split(' ').filter(Boolean) : []);
const sameKey = (a, b) => lower(a) === lower(b);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const localDay = (d) => d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

class NetError extends Error {}

// One call to the server. Resolves {status, ok, text}; rejects with NetError
// only when the server could not be reached at all.
async function api(method, path, params, body) {
  let url = '/api/' + path;
  if (params) {
    const sp = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') sp.append(k, String(v));
    const qs = sp.toString();
    if (qs) url += '?' + qs;
  }
  let res;
  try {
    res = await fetch(url, { method, body: method === 'POST' ? (body ?? '') : undefined, cache: 'no-store', credentials: 'same-origin' });
  } catch (e) {
    throw new NetError(String(e));
  }
  let text = '';
  try { text = await res.text(); } catch (e) { throw new NetError(String(e)); }
  return { status: res.status, ok: res.status === 200, text };
}

// Splits "a|b|rest" into n fields, the last running to the end of the line.
function fields(line, n) {
  const out = [];
  let at = 0;
  for (let i = 0; i < n - 1; i++) {
    const bar = line.indexOf('|', at);
    if (bar < 0) return null;
    out.push(line.slice(at, bar));
    at = bar + 1;
  }
  out.push(line.slice(at));
  return out;
}
function lines(text) {
  const ls = text.split('\n');
  if (ls.length && ls[ls.length - 1] === '') ls.pop();
  return ls;
}
function parseRecall(text, meta) {
  const out = [];
  for (const l of lines(text)) {
    const f = fields(l, meta ? 3 : 2);
    if (!f || !/^\d+$/.test(f[0])) continue;
    out.push(meta ? { id: +f[0], keys: f[1], value: f[2] } : { id: +f[0], keys: null, value: f[1] });
  }
  return out;
}
function parseTimeline(text) {
  const out = [];
  for (const l of lines(text)) {
    const f = fields(l, 4);
    if (!f || !/^\d+$/.test(f[0])) continue;
    out.push({ id: +f[0], time: f[1], keys: f[2], value: f[3] });
  }
  return out;
}
function parseTags(text) {
  const out = [];
  for (const l of lines(text)) {
    const f = fields(l, 2);
    if (!f || !/^\d+$/.test(f[0])) continue;
    out.push({ count: +f[0], key: f[1] });
  }
  return out;
}

// A "kivdoc:" value carries Base64 of "path LF text"; null when it does not
// decode as UTF-8.
function decodeDoc(value) {
  try {
    const bin = atob(value.slice(7));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const all = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    const lf = all.indexOf('\n');
    if (lf < 0) return { path: all, text: '' };
    return { path: all.slice(0, lf), text: all.slice(lf + 1) };
  } catch (e) {
    return null;
  }
}
const isLocked = (v) => v.startsWith('kivc:');
const isDocValue = (v) => v.startsWith('kivdoc:');
// The absolute path on this machine that value V points to, or '' when it
// points to none: a document file (blobs/..., also locked as kivc:@blobs/...)
// lies in the library's folder; a file:// link names its path; a value
// beginning with a slash is a path up to the end of its first line.
function localPath(v) {
  const s = v.startsWith('kivc:@') ? v.slice(6) : v;
  if (s.startsWith('blobs/')) return st.lib ? st.lib.replace(/\/+$/, '') + '/' + s : '';
  if (s.startsWith('file://')) {
    const m = /^file:\/\/[^/]*(\/[^?#\s]*)/.exec(s);
    if (!m) return '';
    try { return decodeURIComponent(m[1]); } catch (e) { return ''; }
  }
  if (s.startsWith('/')) return s.split('\n')[0];
  return '';
}
// Whether a path is on this machine, asked of the server once per path
// while a view shows (a file may come or go between views): resolves true
// only when the server says it is not there.
const pathAnswers = new Map();
function notHere(path) {
  if (!pathAnswers.has(path)) {
    pathAnswers.set(path, api('GET', 'exists', { v: path }).then((r) => r.ok && r.text === 'no\n', () => false));
  }
  return pathAnswers.get(path);
}

// Text with every http:// or https:// run (up to white space) as a link that
// opens in a new tab without an opener. Anything else stays text.
function linkified(text) {
  const frag = document.createDocumentFragment();
  const re = /https?:\/\/\S+/g;
  let at = 0;
  for (let m; (m = re.exec(text));) {
    if (m.index > at) frag.append(document.createTextNode(text.slice(at, m.index)));
    const a = document.createElement('a');
    a.href = m[0];   // the pattern guarantees the http or https scheme
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.textContent = m[0];
    frag.append(a);
    at = m.index + m[0].length;
  }
  if (at < text.length) frag.append(document.createTextNode(text.slice(at)));
  return frag;
}

// ---- state ---------------------------------------------------------------

const st = {
  view: 'timeline',
  gen: 0,
  lib: '',
  project: '',
  noProjectOnce: false,   // "Search all items": one search ignores the project
  any: false,
  from: '', to: '',
  pending: null,          // {commit, undo, timer}
  committing: Promise.resolve(),
  groupBusy: null,        // promise of a group delete being sent
  recall: null,
  timeline: null,
  tags: null,
  loadMore: null,         // function the scroll watcher calls
  loading: false,
};

function projKey() { return 'kiv.project:' + st.lib; }
function loadProject() {
  try { st.project = localStorage.getItem(projKey()) || ''; } catch (e) { st.project = ''; }
  showProject();
}
function setProject(p) {
  st.project = p;
  try {
    if (p) localStorage.setItem(projKey(), p); else localStorage.removeItem(projKey());
  } catch (e) { /* storage refused: the project lasts for this tab only */ }
  showProject();
}
function showProject() {
  ui.projChip.hidden = !st.project;
  ui.projName.textContent = st.project;
  ui.projName.title = st.project;
  ui.q.placeholder = st.project ? 'more tags' : 'type tags to filter';
}
const inProject = (keys) => splitKeys(keys).some((k) => sameKey(k, st.project));
const shownKeys = (keys) => splitKeys(keys).filter((k) => !(st.project && sameKey(k, st.project))).join(' ');

function setCounter(t) { ui.counter.textContent = t; }
function showNote(t) { ui.note.textContent = t; ui.note.hidden = !t; }

// ---- pending undoable action ---------------------------------------------

let toastTimer = null;
function toast(text, undoable, ms) {
  clearTimeout(toastTimer);
  ui.toastText.textContent = text;
  ui.toastUndo.hidden = !undoable;
  ui.toast.hidden = false;
  if (!undoable) toastTimer = setTimeout(() => { ui.toast.hidden = true; }, ms || 3000);
}
function hideToast() { clearTimeout(toastTimer); ui.toast.hidden = true; }

// Starts an undoable action: the rows vanish now, COMMIT runs when the toast
// times out or another action, a view change or a search comes first; UNDO
// puts things back and nothing is sent.
// A heading (a day, "Due", "Found in the text") stays only while a row
// under it is not being deleted: rows hidden by a pending action are marked
// gone, and committed ones are removed. Rows folded away under "N more due"
// still count.
function tidyHeadings() {
  for (const h of ui.list.querySelectorAll(':scope > .heading')) {
    let shown = false;
    for (let n = h.nextElementSibling; n && !n.classList.contains('heading'); n = n.nextElementSibling) {
      const rs = n.classList.contains('row') ? [n] : [...n.querySelectorAll('.row')];
      if (rs.some((r) => !r.dataset.gone)) { shown = true; break; }
    }
    h.hidden = !shown;
  }
}
function showRows(rows, on) {
  for (const r of rows) {
    r.hidden = !on;
    if (on) delete r.dataset.gone; else r.dataset.gone = '1';
  }
  tidyHeadings();
}

function undoable(word, rows, commit, undo, ms) {
  commitPending();
  showRows(rows, false);
  const p = { rows, commit, undo, timer: 0 };
  p.timer = setTimeout(() => { if (st.pending === p) commitPending(); }, ms || UNDO_MS);
  st.pending = p;
  toast(word, true);
}
function commitPending() {
  const p = st.pending;
  if (!p) return st.committing;
  st.pending = null;
  clearTimeout(p.timer);
  hideToast();
  const prev = st.committing;
  // A commit that answers false was not done: its rows come back.
  st.committing = prev.then(() => p.commit()).catch(() => false).then((done) => {
    if (done === false) showRows(p.rows, true);
    else {
      for (const r of p.rows) r.remove();
      tidyHeadings();
      // A change made here goes to the shared folder too (leaving a
      // project changes nothing in the library).
      if (!p.noSync) quietFolderSync();
    }
  });
  return st.committing;
}
// Sends the request of an undoable action; true when the server did it.
// A refusal or an unreachable server is said (in the toast, unless a newer
// action's Undo stands there) and answers false, so that nothing vanishes
// as if it had been done. ACCEPT(answer) allows a non-200 answer as done.
async function sendAction(method, path, params, fallback, accept) {
  let r;
  let msg;
  try {
    r = await api(method, path, params);
    if (r.ok || (accept && accept(r))) return true;
    msg = r.text.trim() || fallback;
  } catch (e) { msg = "Couldn't reach KIV."; }
  if (st.pending) setCounter(msg); else toast(msg, false);
  return false;
}
ui.toastUndo.addEventListener('click', () => {
  const p = st.pending;
  if (!p) return;
  st.pending = null;
  clearTimeout(p.timer);
  hideToast();
  showRows(p.rows, true);
  if (p.undo) p.undo();
});

// ---- menus ---------------------------------------------------------------

let menuAnchor = null;
function closeMenu() {
  ui.menu.hidden = true;
  ui.menu.replaceChildren();
  if (menuAnchor) menuAnchor.setAttribute('aria-expanded', 'false');
  menuAnchor = null;
}
// items: {label, fn(button), danger, disabled, stay} | {caption} | 'sep'.
// An item with stay keeps the menu open; its fn closes it when done.
function openMenu(anchor, items) {
  if (menuAnchor === anchor) { closeMenu(); return; }
  closeMenu();
  for (const it of items) {
    if (it === 'sep') ui.menu.append(el('hr'));
    else if (it.caption !== undefined) ui.menu.append(el('div', { class: 'caption' }, it.caption));
    else {
      ui.menu.append(el('button', {
        type: 'button', role: 'menuitem', class: it.danger ? 'danger' : null, disabled: it.disabled,
        onclick: (e) => { e.stopPropagation(); if (!it.stay) closeMenu(); it.fn(e.currentTarget); },
      }, it.label));
    }
  }
  menuAnchor = anchor;
  anchor.setAttribute('aria-expanded', 'true');
  ui.menu.hidden = false;
  const r = anchor.getBoundingClientRect();
  const m = ui.menu.getBoundingClientRect();
  let left = Math.min(r.right - m.width, window.innerWidth - m.width - 8);
  left = Math.max(8, left);
  let top = r.bottom + 4;
  if (top + m.height > window.innerHeight - 8) top = Math.max(8, r.top - m.height - 4);
  ui.menu.style.left = left + 'px';
  ui.menu.style.top = top + 'px';
}
document.addEventListener('click', (e) => {
  if (!ui.menu.hidden && !ui.menu.contains(e.target) && !(menuAnchor && menuAnchor.contains(e.target))) closeMenu();
});
window.addEventListener('resize', closeMenu);

// ---- sheets --------------------------------------------------------------

const sheetStack = [];
// Opens a modal card. opts: {up: slides up on narrow screens, dirty(): true
// when closing would lose typing, onclose(), save: the button Ctrl+Enter
// presses, select: the first field starts with its text selected}.
function openSheet(title, body, opts = {}) {
  closeMenu();
  const card = el('div', { class: 'sheet card', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
    el('h2', null, title), body);
  const back = el('div', { class: 'backdrop' + (opts.up ? ' up' : '') }, card);
  const s = { back, card, opts };
  let downOnBack = false;
  back.addEventListener('pointerdown', (e) => { downOnBack = e.target === back; });
  back.addEventListener('click', (e) => {
    if (e.target === back && downOnBack) closeSheet(s, false);
    downOnBack = false;
  });
  card.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !(e.ctrlKey || e.metaKey) || !opts.save || e.defaultPrevented) return;
    e.preventDefault();
    if (!opts.save.disabled) opts.save.click();
  });
  sheetStack.push(s);
  ui.sheets.append(back);
  const first = card.querySelector('textarea, input:not([type=checkbox]):not([type=date])');
  if (first) setTimeout(() => { first.focus(); if (opts.select) first.select(); }, 0);
  return s;
}
function closeSheet(s, force) {
  const i = sheetStack.indexOf(s);
  if (i < 0) return;
  if (!force && s.opts.dirty && s.opts.dirty()) return;
  sheetStack.splice(i, 1);
  // Password fields are emptied before their card leaves the document.
  for (const inp of s.card.querySelectorAll('input[type=password], input.pw')) inp.value = '';
  s.back.remove();
  if (s.opts.onclose) s.opts.onclose();
}
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (!ui.menu.hidden) { closeMenu(); return; }
  if (sheetStack.length) {
    // Escape is pressed on purpose: a draft is dropped only when the user
    // says so (a click beside the card never drops one).
    const s = sheetStack[sheetStack.length - 1];
    if (s.opts.dirty && s.opts.dirty()) {
      if (confirm(DROP_DRAFT)) closeSheet(s, true);
    } else closeSheet(s, false);
    return;
  }
  if (!ui.sugg.hidden) { ui.sugg.hidden = true; }
});
// "/" goes to the search field from anywhere but a field being typed in.
document.addEventListener('keydown', (e) => {
  if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || sheetStack.length) return;
  const t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  e.preventDefault();
  closeMenu();
  ui.q.focus();
  ui.q.select();
});

// ---- suggestions ---------------------------------------------------------

// Watches a text field: 100 ms after typing, asks for up to 6 keys that begin
// with the last word and shows them as chips in BOX; PICK(key) runs on a tap.
function suggest(input, box, pick) {
  let timer = 0, seq = 0;
  const word = () => {
    const v = input.value;
    const cut = Math.max(v.lastIndexOf(' '), v.lastIndexOf(','), v.lastIndexOf('\t'));
    return { head: v.slice(0, cut + 1), tail: v.slice(cut + 1) };
  };
  input.addEventListener('input', () => {
    clearTimeout(timer);
    const mine = ++seq;
    timer = setTimeout(async () => {
      const { tail } = word();
      if (!tail) { box.replaceChildren(); box.hidden = true; return; }
      let r;
      try { r = await api('GET', 'tags', { prefix: tail, count: 6 }); } catch (e) { return; }
      if (mine !== seq) return;   // an answer for an older text
      const tags = r.ok ? parseTags(r.text) : [];
      box.replaceChildren(...tags.map((t) => el('button', {
        type: 'button', class: 'chip',
        onclick: () => {
          const { head } = word();
          input.value = head + t.key + ' ';
          box.replaceChildren(); box.hidden = true;
          seq++;
          input.focus();
          pick(t.key);
        },
      }, t.key)));
      box.hidden = tags.length === 0;
    }, 100);
  });
  return () => { clearTimeout(timer); seq++; box.replaceChildren(); box.hidden = true; };
}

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

// ---- views ---------------------------------------------------------------

function markNav() {
  for (const b of ui.nav.querySelectorAll('button')) {
    b.classList.toggle('active', b.dataset.view === st.view);
    if (b.dataset.view === st.view) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  }
  ui.anyChip.hidden = st.view !== 'recall';
  ui.dateWrap.hidden = st.view !== 'timeline';
  ui.range.hidden = st.view !== 'timeline' || ui.dateChip.getAttribute('aria-expanded') !== 'true';
}
function clearList() {
  ui.list.replaceChildren();
  ui.fab.hidden = false;
  ui.groupBtn.hidden = true;
  st.loadMore = null;
}
function emptyCard(title, text, withImport) {
  ui.fab.hidden = true;
  return el('div', { class: 'empty card' }, title ? el('h2', null, title) : null, text ? el('p', null, text) : null,
    el('button', { type: 'button', class: 'primary', onclick: () => addSheet() }, 'Add'),
    withImport ? el('button', { type: 'button', class: 'link', onclick: pickLinkFiles }, 'Import bookmarks') : null);
}
function moreButton(fn) {
  const b = el('button', { type: 'button', class: 'secondary more' }, 'Load more');
  const go = () => { if (!b.isConnected || b.disabled) return; b.disabled = true; st.loadMore = null; fn(b); };
  b.addEventListener('click', go);
  st.loadMore = go;
  return b;
}
window.addEventListener('scroll', () => {
  if (st.loadMore && window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 600) st.loadMore();
}, { passive: true });

// Switches to VIEW (or reloads it): commits the pending action, drops what
// older requests would still show, and loads the view afresh.
async function setView(view, opts = {}) {
  if (!opts.keepPending) commitPending();
  if (!opts.keepMenu) closeMenu();
  // The field belongs to the view it was typed in: another view starts
  // without it (a search opened with its own text keeps that).
  if (view !== st.view && !opts.keepQuery && opts.text === undefined) {
    clearTimeout(typeTimer);
    ui.q.value = '';
    closeSugg();
  }
  st.view = view;
  const g = ++st.gen;
  if (!opts.keepNote) showNote('');
  pathAnswers.clear();
  markNav();
  clearList();
  setCounter('');
  const h = '#' + view;
  if (location.hash !== h) history.replaceState(null, '', h);
  ui.list.append(el('div', { class: 'empty' }, 'Loading\u2026'));
  await st.committing;
  if (g !== st.gen) return;
  ui.list.replaceChildren();
  try {
    if (view === 'timeline') await loadTimeline(g);
    else if (view === 'tags') await loadTags(g);
    else await loadRecall(g, opts.text ?? ui.q.value);
  } catch (e) {
    if (g !== st.gen) return;
    if (e instanceof NetError) { clearList(); setCounter("Couldn't reach KIV."); ui.list.append(el('div', { class: 'empty' }, NO_REACH)); }
    else throw e;
  }
}
const reload = (opts) => setView(st.view, Object.assign({ keepPending: true, keepNote: true }, opts));
for (const b of ui.nav.querySelectorAll('button')) {
  b.addEventListener('click', () => setView(b.dataset.view));
}

// ---- recent (timeline) ---------------------------------------------------

function dayHeading(ts) {
  if (ts.length <= 10) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(ts);
    if (m && +m[2] >= 1 && +m[2] <= 12) return m[3] + ' ' + MONTHS[+m[2] - 1] + ' ' + m[1];
    return '(undated)';
  }
  const d = new Date(ts);
  if (isNaN(d)) return '(undated)';
  return String(d.getDate()).padStart(2, '0') + ' ' + MONTHS[d.getMonth()] + ' ' + d.getFullYear();
}

async function loadTimeline(g) {
  const t = st.timeline = { count: 0, before: 0, lastDay: null };
  const ranged = !!(st.from || st.to);
  const onchange = () => reload();
  if (!ranged) {
    let due = [];
    try {
      const r = await api('GET', 'due');
      if (r.ok) due = parseTimeline(r.text);
    } catch (e) { /* the timeline below reports an unreachable server */ }
    if (g !== st.gen) return;
    if (st.project) due = due.filter((d) => inProject(d.keys));
    if (due.length) {
      const group = el('div', { class: 'list' });
      ui.list.append(el('div', { class: 'heading' }, 'Due'), group);
      due.forEach((d, i) => {
        const r = rowNode(d, { recent: true, onchange });
        if (i >= 5) r.hidden = true;
        group.append(r);
      });
      if (due.length > 5) {
        const b = el('button', { type: 'button', class: 'secondary dueMore' }, (due.length - 5) + ' more due');
        b.addEventListener('click', () => { for (const r of group.children) r.hidden = false; b.remove(); });
        group.append(b);
      }
    }
  }
  await timelinePage(g, t);
}

async function timelinePage(g, t, moreBtn) {
  const params = { count: PAGE, before: t.before || '', from: st.from, to: st.to, key: st.project };
  const r = await api('GET', 'timeline', params);
  if (g !== st.gen) return;
  if (moreBtn) moreBtn.remove();
  const recs = r.ok ? parseTimeline(r.text) : [];
  if (!t.count && !recs.length) {
    if (st.from || st.to) { ui.list.append(el('div', { class: 'empty' }, 'Nothing in that range.')); setCounter(plural(0, 'item')); return; }
    if (st.project) {
      const p = st.project;
      setProject('');
      showNote('Nothing left in ' + p + '. The project ended.');
      return timelinePage(g, t);
    }
    ui.list.append(emptyCard('Nothing saved yet', 'Save a link, note or password under your own tags.', true));
    setCounter(plural(0, 'item'));
    return;
  }
  for (const rec of recs) {
    const day = dayHeading(rec.time);
    if (day !== t.lastDay) { ui.list.append(el('div', { class: 'heading' }, day)); t.lastDay = day; }
    ui.list.append(rowNode(rec, { recent: true, onchange: () => reload() }));
  }
  tidyHeadings();  // a day whose rows were deleted may go on in this page
  t.count += recs.length;
  if (recs.length) t.before = recs[recs.length - 1].id;
  setCounter(plural(t.count, 'item'));
  if (new Set(recs.map((x) => x.id)).size >= PAGE) ui.list.append(moreButton((b) => timelinePage(g, t, b).catch(netFail(g))));
}
const netFail = (g) => (e) => { if (g === st.gen && e instanceof NetError) setCounter("Couldn't reach KIV."); };

// The Date chip and its range.
function fmtDay(s, withMonth, withYear) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  if (!m) return s;
  let out = m[3];
  if (withMonth) out += ' ' + MONTHS[+m[2] - 1];
  if (withYear) out += ' ' + m[1];
  return out;
}
function showRange() {
  const f = st.from, t = st.to;
  let text = 'Date';
  if (f && t) {
    if (f === t) text = fmtDay(f, true, false);
    else {
      const sameYear = f.slice(0, 4) === t.slice(0, 4);
      const sameMonth = sameYear && f.slice(5, 7) === t.slice(5, 7);
      text = fmtDay(f, !sameMonth, !sameYear) + '\u2013' + fmtDay(t, true, !sameYear);
    }
  } else if (f) text = 'From ' + fmtDay(f, true, false);
  else if (t) text = 'Until ' + fmtDay(t, true, false);
  ui.dateText.textContent = text;
  ui.dateClear.hidden = !(f || t);
  ui.dateWrap.classList.toggle('on', !!(f || t));
}
ui.dateChip.addEventListener('click', () => {
  const open = ui.dateChip.getAttribute('aria-expanded') !== 'true';
  ui.dateChip.setAttribute('aria-expanded', String(open));
  ui.range.hidden = !open;
});
for (const inp of [ui.from, ui.to]) {
  inp.addEventListener('change', () => {
    st.from = ui.from.value; st.to = ui.to.value;
    showRange();
    setView('timeline');
  });
}
ui.dateClear.addEventListener('click', () => {
  st.from = st.to = ''; ui.from.value = ui.to.value = '';
  ui.dateChip.setAttribute('aria-expanded', 'false');
  showRange();
  setView('timeline');
});

// ---- search (recall) -----------------------------------------------------

function searchKeys(text, useProject) {
  const typed = normKeys(text);
  if (useProject && st.project && !st.any) return normKeys(st.project + ' ' + typed);
  return typed;
}

async function loadRecall(g, text) {
  const useProject = !!st.project && !st.noProjectOnce;
  st.noProjectOnce = false;
  const typed = normKeys(text);
  const s = st.recall = {
    text, typed, useProject, any: st.any, keys: searchKeys(text, useProject),
    after: 0, ids: new Set(), rows: 0, textRows: 0, ended: false, textShown: false,
  };
  if (!typed) {
    ui.list.append(el('div', { class: 'empty card' },
      el('p', null, useProject ? 'Type tags to search inside ' + st.project + '.' : 'Type tags, then Search.'),
      el('button', { type: 'button', class: 'primary', onclick: () => addSheet() }, 'Add')));
    ui.fab.hidden = true;
    return;
  }
  await recallPage(g, s);
}

async function recallPage(g, s, moreBtn) {
  for (;;) {
    const params = { keys: s.keys, meta: 1, count: PAGE, after: s.after || '' };
    if (s.any) params.or = 1;
    const r = await api('GET', 'get', params);
    if (g !== st.gen) return;
    let recs = r.ok ? parseRecall(r.text, true) : [];
    const distinct = new Set(recs.map((x) => x.id));
    const full = distinct.size >= PAGE;
    if (recs.length) s.after = recs[recs.length - 1].id;
    if (s.any && s.useProject) recs = recs.filter((x) => inProject(x.keys));
    if (moreBtn) { moreBtn.remove(); moreBtn = null; }
    for (const rec of recs) {
      s.ids.add(rec.id);
      ui.list.append(rowNode(rec, { onchange: () => researchAfterEdit(s) }));
    }
    s.rows += recs.length;
    if (full && !recs.length && !s.rows) continue;   // emptied by the project filter: fetch on
    if (full) {
      showRecallCounter(s);
      ui.list.append(moreButton((b) => recallPage(g, s, b).catch(netFail(g))));
      return;
    }
    break;
  }
  s.ended = true;
  await findText(g, s);
}

async function findText(g, s) {
  // meta=1: the lines carry their keys, so text matches show their tags
  // like every other row.
  const r = await api('GET', 'find', { q: s.text.trim(), key: s.useProject ? st.project : '', meta: 1 });
  if (g !== st.gen) return;
  const recs = r.ok ? parseRecall(r.text, true).filter((x) => !s.ids.has(x.id)) : [];
  if (recs.length) {
    ui.list.append(el('div', { class: 'heading' }, 'Found in the text'));
    for (const rec of recs) ui.list.append(rowNode(rec, { onchange: () => researchAfterEdit(s) }));
    s.textRows = recs.length;
  }
  showRecallCounter(s);
  if (!s.rows && !s.textRows) {
    ui.list.append(el('div', { class: 'empty' }, 'No results for ' + s.text.trim() + (s.useProject ? ' in ' + st.project : '')));
  }
  if (s.useProject) {
    ui.list.append(el('div', { class: 'empty' }, el('span', null, 'Only items tagged ' + st.project + '. ',
      el('button', { type: 'button', class: 'link', onclick: () => { st.noProjectOnce = true; setView('recall', { text: s.text }); } }, 'Search all items'))));
  }
}

// Runs search S again after an edit, with or without the project as it was.
function researchAfterEdit(s) {
  st.noProjectOnce = !!st.project && !s.useProject;
  return reload({ text: s.text });
}

function showRecallCounter(s) {
  if (!s.rows && !s.textRows) setCounter('0 results');
  else if (s.rows && s.textRows) setCounter(plural(s.rows, 'result') + ' + ' + s.textRows + ' in the text');
  else setCounter(plural(s.rows || s.textRows, 'result'));
  ui.groupBtn.hidden = s.ids.size < 2;
}

let typeTimer = 0;
// TYPED: started by a pause in typing, which leaves the suggestions open
// for the word being typed.
function runSearch(typed) {
  clearTimeout(typeTimer);
  if (typed !== true) closeSugg();
  if (st.view === 'recall') commitPending();
  setView('recall', { text: ui.q.value, keepQuery: true });
}
ui.go.addEventListener('click', () => runSearch());
// Typing searches once the typing pauses: one search per pause, with the
// same requests as Enter. In the Tags view the text filters the tag list
// instead, with no request at all. A search already showing this text is
// not asked again (a pause after keys that changed nothing).
ui.q.addEventListener('input', () => {
  clearTimeout(typeTimer);
  if (st.view === 'tags') { filterTags(); return; }
  typeTimer = setTimeout(() => {
    if (st.view === 'tags') return;
    if (st.view === 'recall' && st.recall && st.recall.text === ui.q.value) return;
    if (st.view !== 'recall' && !normKeys(ui.q.value)) return;
    runSearch(true);
  }, TYPE_PAUSE_MS);
});
ui.q.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') { e.preventDefault(); runSearch(); return; }
  if (e.key === 'Backspace' && ui.q.value === '' && st.project) {
    if (ui.q.dataset.bs === '1') { ui.q.dataset.bs = ''; leaveProject(); } else ui.q.dataset.bs = '1';
    return;
  }
  ui.q.dataset.bs = '';
});
const closeSugg = suggest(ui.q, ui.sugg, () => runSearch());
ui.anyChip.addEventListener('click', () => {
  st.any = !st.any;
  ui.anyChip.setAttribute('aria-pressed', String(st.any));
  if (st.view === 'recall' && normKeys(ui.q.value)) runSearch();
});

// ---- delete many ---------------------------------------------------------

ui.groupBtn.addEventListener('click', (e) => {
  e.stopPropagation();
  openMenu(ui.groupBtn, [{ label: 'Delete all these items', danger: true, fn: deleteMany }]);
});

async function deleteMany() {
  const s = st.recall;
  if (!s || st.view !== 'recall') return;
  commitPending();
  const g = st.gen;
  setCounter('Counting');
  const ids = [];
  const seen = new Set();
  let others = 0;
  try {
    let after = 0;
    for (;;) {
      const params = { keys: s.keys, count: GROUP_PAGE, after: after || '' };
      if (s.any) params.or = 1;
      const r = await api('GET', 'get', params);
      if (g !== st.gen) return;
      const recs = r.ok ? parseRecall(r.text, false) : [];
      let grew = false;
      for (const x of recs) if (x.id > after) { after = x.id; grew = true; if (!seen.has(x.id)) { seen.add(x.id); ids.push(x.id); } }
      if (!grew || new Set(recs.map((x) => x.id)).size < GROUP_PAGE) break;
    }
    const named = splitKeys(s.keys).map(lower);
    if (s.useProject && st.project && !named.includes(lower(st.project))) named.push(lower(st.project));
    const walkKey = s.any ? (s.useProject ? st.project : '') : named[0];
    if (walkKey) {
      const inside = new Set();
      let before = 0;
      for (;;) {
        const r = await api('GET', 'timeline', { key: walkKey, count: GROUP_PAGE, before: before || '' });
        if (g !== st.gen) return;
        const recs = r.ok ? parseTimeline(r.text) : [];
        for (const x of recs) {
          if (!seen.has(x.id) || inside.has(x.id)) continue;
          inside.add(x.id);
          if (splitKeys(x.keys).some((k) => !named.includes(lower(k)))) others++;
        }
        if (recs.length < GROUP_PAGE || inside.size === ids.length) break;
        before = recs[recs.length - 1].id;
      }
      if (s.any) { const keep = ids.filter((i) => inside.has(i)); ids.length = 0; ids.push(...keep); }
    }
  } catch (e) {
    if (g === st.gen) setCounter("Couldn't reach KIV.");
    return;
  }
  showRecallCounter(s);
  if (!ids.length) return;
  const n = ids.length;
  const typed = splitKeys(s.typed);
  let what;
  if (s.any) what = typed.join(' or ') + (s.useProject ? ' in ' + st.project : '');
  else what = splitKeys(s.keys).join(' ');
  const body = el('div', { class: 'sheet-body' });
  const sheet = openSheet('Delete ' + plural(n, 'item') + '?', body);
  body.append(...[
    el('p', null, 'The ' + plural(n, 'item') + ' found by ' + what + (n === 1 ? ' is' : ' are') + ' deleted here, and on your other devices at the next sync.'),
    others ? el('p', null, others === 1 ? '1 of them also has other tags.' : others + ' of them also have other tags.') : null,
    s.textRows ? el('p', null, 'The items found by their text stay.') : null,
    el('div', { class: 'buttons' },
      el('button', { type: 'button', class: 'secondary', onclick: () => closeSheet(sheet, true) }, 'Cancel'),
      el('button', { type: 'button', class: 'primary danger-btn', onclick: () => { closeSheet(sheet, true); confirmMany(ids, s, g); } }, 'Delete ' + plural(n, 'item'))),
  ].filter(Boolean));
  sheetBodyStyle(body);
}
function sheetBodyStyle(body) { body.style.display = 'flex'; body.style.flexDirection = 'column'; body.style.gap = '12px'; }

function confirmMany(ids, s, g) {
  const want = new Set(ids);
  const rows = [];
  const heading = [...ui.list.querySelectorAll('.heading')].find((h) => h.textContent === 'Found in the text');
  for (const r of ui.list.querySelectorAll('.row')) {
    if (heading && (heading.compareDocumentPosition(r) & Node.DOCUMENT_POSITION_FOLLOWING)) continue;   // text matches stay
    if (want.has(+r.dataset.id)) rows.push(r);
  }
  const n = ids.length;
  ui.groupBtn.hidden = true;
  let release;
  st.groupBusy = new Promise((r) => { release = r; });
  undoable('Deleted ' + plural(n, 'item'), rows, async () => {
    let done = 0;
    try {
      for (let i = 0; i < ids.length; i += GROUP_PAGE) {
        const r = await api('POST', 'del-ids', null, ids.slice(i, i + GROUP_PAGE).join('\n') + '\n');
        const m = /^deleted (\d+)/.exec(r.text);
        if (r.ok && m) done += +m[1];
      }
    } catch (e) {
      setCounter("Couldn't reach KIV.");
      return;
    } finally { release(); st.groupBusy = null; }
    if (done < n) setCounter("Couldn't delete " + (n - done) + ' of ' + plural(n, 'item') + '.');
  }, () => { release(); st.groupBusy = null; if (g === st.gen) showRecallCounter(s); }, UNDO_MANY_MS);
}

// ---- tags ----------------------------------------------------------------

async function loadTags(g) {
  const r = await api('GET', 'tags');
  if (g !== st.gen) return;
  let tags = r.ok ? parseTags(r.text) : [];
  const t = st.tags = { all: tags, shown: 0 };
  if (st.project) {
    const i = tags.findIndex((x) => sameKey(x.key, st.project));
    const cur = i >= 0 ? tags[i] : { key: st.project, count: 0 };
    if (i >= 0) tags.splice(i, 1);
    tags.unshift(Object.assign({ current: true }, cur));
  }
  if (!tags.length) {
    setCounter(plural(0, 'tag'));
    ui.list.append(el('div', { class: 'empty' }, 'No tags yet.'));
    return;
  }
  filterTags();
}
// Shows the tags holding every word of the search field (ASCII case
// folded), 100 rows at a time; the whole list when the field is empty.
function filterTags() {
  const t = st.tags;
  if (!t || st.view !== 'tags' || !t.all.length) return;
  const words = splitKeys(normKeys(ui.q.value)).map(lower);
  t.list = words.length ? t.all.filter((x) => words.every((w) => lower(x.key).includes(w))) : t.all;
  t.shown = 0;
  clearList();
  setCounter(plural(t.list.filter((x) => x.count > 0).length, 'tag'));
  if (!t.list.length) { ui.list.append(el('div', { class: 'empty' }, 'No tag holds ' + ui.q.value.trim() + '.')); return; }
  tagsPage(t);
}
function tagsPage(t, btn) {
  if (btn) btn.remove();
  const end = Math.min(t.list.length, t.shown + PAGE);
  for (; t.shown < end; t.shown++) ui.list.append(tagRow(t.list[t.shown]));
  if (t.shown < t.list.length) ui.list.append(moreButton((b) => tagsPage(t, b)));
}
function tagRow(tag) {
  const row = el('div', { class: 'row tagrow' + (tag.current ? ' current' : ''), 'data-key': tag.key });
  const name = el('span', { class: 'k' }, tag.key);
  const count = el('span', { class: 'count' }, tag.count > 0 ? String(tag.count) : '');
  const open = el('button', {
    type: 'button', class: 'tagname',
    onclick: () => {
      // The project's own tag is searched across everything; any other tag
      // within the project, as typed searches are.
      const own = !!st.project && sameKey(tag.key, st.project);
      ui.q.value = own ? tag.key : tag.key + ' ';
      st.noProjectOnce = own;
      setView('recall', { text: tag.key });
    },
  }, name, count);
  const btn = el('button', { type: 'button', class: 'icon act', 'aria-label': 'Tag actions', title: 'Tag actions', 'aria-haspopup': 'menu' }, '\u22ee');
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    const isProj = st.project && sameKey(st.project, tag.key);
    const items = [
      isProj ? { label: 'Leave project', fn: leaveProject } : { label: 'Make it the project', fn: () => makeProject(tag.key) },
      { label: 'Sync this tag', fn: () => syncSheet({ tag: tag.key }) },
      { label: 'Rename tag', fn: () => renameSheet(tag, row, name) },
      { label: 'Remove tag', fn: () => removeTag(tag, row) },
    ];
    if (tag.count > 0) items.push({ label: 'Delete ' + plural(tag.count, 'item'), danger: true, fn: () => deleteUnder(tag) });
    openMenu(btn, items);
  });
  row.append(open, btn);
  return row;
}

function makeProject(tag) {
  commitPending();
  setProject(tag);
  let said = false;
  try { said = localStorage.getItem('kiv.project.said') === '1'; localStorage.setItem('kiv.project.said', '1'); } catch (e) { /* no storage */ }
  if (st.view === 'tags') reload({ keepNote: false }).then(() => { if (!said) showNote('Working in ' + tag + ' on this device. New items get this tag.'); });
  else if (!said) showNote('Working in ' + tag + ' on this device. New items get this tag.');
}
function leaveProject() {
  const p = st.project;
  if (!p) return;
  setProject('');
  undoable('Left ' + p, [], async () => {}, () => { setProject(p); reload(); });
  st.pending.noSync = true;
  reload();
}
ui.projClear.addEventListener('click', leaveProject);
ui.projName.addEventListener('click', (e) => {
  e.stopPropagation();
  openMenu(ui.projName, [
    { label: 'Switch project', fn: () => setView('tags') },
    { label: 'Leave project', fn: leaveProject },
    { caption: 'Kept on this device' },
  ]);
});

function removeTag(tag, row) {
  undoable("Removed tag '" + tag.key + "'", [row], async () => {
    const ok = await sendAction('POST', 'untag', { keys: tag.key }, 'cannot untag');
    if (ok && st.project && sameKey(st.project, tag.key)) setProject('');
    return ok;
  }, null);
}

const oneTagOk = (s) => s !== '' && !/[\s,|]/.test(s) && !s.startsWith('-') && utf8len(s) <= 255;

function renameSheet(tag, row, nameNode) {
  commitPending();
  const old = tag.key;
  const input = el('input', { type: 'text', value: old, autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
  const hint = el('div', { class: 'hint', 'aria-live': 'polite' });
  const go = el('button', { type: 'button', class: 'primary', disabled: true }, 'Rename');
  const body = el('div', null, el('label', { class: 'field' }, 'New name', input), hint,
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', onclick: () => closeSheet(sheet, true) }, 'Cancel'), go));
  sheetBodyStyle(body);
  // Only the add and edit sheets guard what was typed: a new tag name is
  // one word, quickly typed again.
  const sheet = openSheet('Rename ' + old, body, { save: go, select: true });
  const all = (st.tags && st.tags.all) || [];
  const check = () => {
    const v = input.value.trim();
    let ok = oneTagOk(v);
    hint.textContent = '';
    if (!ok) hint.textContent = 'One tag: no space, comma or |, and no leading -.';
    else {
      const other = all.find((x) => x.key !== old && sameKey(x.key, v) && x.count > 0);
      if (other) hint.textContent = other.key + ' already has ' + plural(other.count, 'item') + '. The items tagged ' + old + ' join them.';
    }
    if (sameKey(v, old)) ok = false;
    go.disabled = !ok;
    return ok;
  };
  input.addEventListener('input', check);
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && check()) { e.preventDefault(); go.click(); } });
  go.addEventListener('click', () => {
    if (!check()) return;
    const to = input.value.trim();
    closeSheet(sheet, true);
    const other = all.find((x) => x.key !== old && sameKey(x.key, to));
    const wasProject = st.project && sameKey(st.project, old);
    const rows = [];
    if (other) rows.push(row); else nameNode.textContent = to;
    if (wasProject) setProject(to);
    const undoRename = () => { nameNode.textContent = old; if (wasProject) setProject(old); };
    undoable('Renamed ' + old + ' to ' + to, rows, async () => {
      let r = null;
      try { r = await api('POST', 'rename-tag', { keys: old, to }); } catch (e) { r = null; }
      if (!r || !r.ok || !r.text.startsWith('renamed')) {
        if (wasProject && st.project === to) setProject(old);
        showRows(rows, true);
        nameNode.textContent = old;
        rows.length = 0;
        alert("Couldn't rename that tag.");
      } else {
        tag.key = to;
        row.dataset.key = to;
      }
    }, undoRename);
  });
  check();
}

async function deleteUnder(tag) {
  commitPending();
  await st.committing;
  const g = st.gen;
  let recs;
  try {
    const r = await api('GET', 'get', { keys: tag.key });
    recs = r.ok ? parseRecall(r.text, false) : [];
  } catch (e) { setCounter("Couldn't reach KIV."); return; }
  if (g !== st.gen) return;
  const byId = new Map();
  for (const x of recs) { if (!byId.has(x.id)) byId.set(x.id, []); byId.get(x.id).push(x.value); }
  const n = byId.size;
  if (!n) { setCounter("Nothing is filed under '" + tag.key + "'"); reload().then(() => setCounter("Nothing is filed under '" + tag.key + "'")); return; }
  const preview = el('ul', { class: 'preview' });
  let i = 0;
  for (const vals of byId.values()) {
    if (i++ >= 10) break;
    let t = previewText(vals[0]);
    if (vals.length > 1) t += ' (+' + plural(vals.length - 1, 'more link') + ' on this item)';
    preview.append(el('li', null, t));
  }
  const confirmIn = el('input', { type: 'text', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
  const go = el('button', { type: 'button', class: 'primary danger-btn', disabled: true }, 'Delete ' + plural(n, 'item'));
  confirmIn.addEventListener('input', () => { go.disabled = confirmIn.value !== tag.key; });
  confirmIn.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !go.disabled) go.click(); });
  const body = el('div', null,
    el('p', { class: 'warn' }, 'This deletes the items, not the tag.'),
    el('p', null, 'All ' + plural(n, 'item') + " filed under '" + tag.key + "' are deleted, and each disappears from every other tag it is filed under too."),
    preview,
    n > 10 ? el('p', null, '... and ' + (n - 10) + ' more. To see them all, tap the tag.') : null,
    el('button', { type: 'button', class: 'link', onclick: () => { closeSheet(sheet, true); const row = ui.list.querySelector('.tagrow[data-key="' + CSS.escape(tag.key) + '"]'); removeTag(tag, row || el('div')); } }, 'Keep the items, remove only the tag'),
    el('label', { class: 'field' }, 'Type the tag name to confirm', confirmIn),
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', onclick: () => closeSheet(sheet, true) }, 'Cancel'), go));
  sheetBodyStyle(body);
  const sheet = openSheet('Delete these items?', body);
  go.addEventListener('click', async () => {
    if (confirmIn.value !== tag.key) return;
    closeSheet(sheet, true);
    let msg;
    try {
      const r = await api('POST', 'del-under', { keys: tag.key });
      const m = /^deleted (\d+)/.exec(r.text);
      msg = r.ok && m ? 'Deleted ' + plural(+m[1], 'item') : (r.text.trim() || "Couldn't delete those items.");
    } catch (e) { msg = "Couldn't reach KIV."; }
    await reload();
    setCounter(msg);
  });
}
function previewText(v) {
  if (isLocked(v)) return '(locked)';
  if (isDocValue(v)) { const d = decodeDoc(v); if (d) return d.text.split('\n')[0] || d.path; }
  return v;
}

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

// ---- More menu -----------------------------------------------------------

let versionLine = '';
ui.moreBtn.addEventListener('click', (e) => {
  e.stopPropagation();
  const items = [
    { label: 'Free up space', fn: freeSpace },
    { label: 'Sync & backup', fn: () => syncSheet() },
    { label: 'Switch library', fn: librarySheet },
  ];
  if (versionLine) items.push('sep', { caption: versionLine });
  openMenu(ui.moreBtn, items);
});

async function freeSpace() {
  commitPending();
  await st.committing;
  try {
    const r = await api('GET', 'stats');
    const m = /deleted:\s*(\d+)/.exec(r.ok ? r.text : '');
    const n = m ? +m[1] : 0;
    if (!n) { setCounter('Nothing to free up'); return; }
    if (!confirm('Free the space used by ' + plural(n, 'deleted item') + '?')) return;
    const forget = confirm('Also erase the record of what you deleted? Sync your other devices first, or they may bring those items back.\n\nOK: erase. Cancel: keep.');
    const c = await api('POST', 'compact', forget ? { forget: 1 } : null);
    if (!c.ok) { setCounter(c.text.trim() || 'could not clean up'); return; }
    setCounter(c.text.startsWith('cleaned and forgotten') ? 'Space freed, record erased' : 'Space freed');
  } catch (e) { setCounter("Couldn't reach KIV."); }
}

async function librarySheet() {
  commitPending();
  const path = el('div', { class: 'path' }, st.lib);
  const input = el('input', { type: 'text', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
  const msg = el('div', { class: 'err', role: 'alert' });
  const open = el('button', { type: 'button', class: 'primary' }, 'Open');
  const body = el('div', null, el('div', null, 'Open now:'), path,
    el('label', { class: 'field' }, 'Library folder (full path)', input), msg,
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', onclick: () => closeSheet(sheet, true) }, 'Cancel'), open));
  sheetBodyStyle(body);
  const sheet = openSheet('Switch library', body, { up: true });
  try { const r = await api('GET', 'where'); if (r.ok) { st.lib = r.text; path.textContent = r.text; } } catch (e) { /* shows the last known path */ }
  const go = async () => {
    const p = input.value.trim();
    if (!p) return;
    msg.textContent = '';
    let r;
    try { r = await api('POST', 'store', null, p); } catch (e) { msg.textContent = NO_REACH; return; }
    if (!r.ok) { msg.textContent = 'No KIV library in that folder.'; return; }
    closeSheet(sheet, true);
    ui.q.value = '';
    await loadLibrary();
    setView('timeline');
  };
  open.addEventListener('click', go);
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } });
}

async function loadLibrary() {
  try {
    const r = await api('GET', 'where');
    if (r.ok) st.lib = r.text;
  } catch (e) { /* the first view reports an unreachable server */ }
  loadProject();
}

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

// ---- start ---------------------------------------------------------------

async function start() {
  ui.list.append(el('div', { class: 'empty' }, 'Loading\u2026'));
  showRange();
  api('GET', 'version').then((r) => { if (r.ok) versionLine = lines(r.text).join(' \u00b7 '); }).catch(() => {});
  await loadLibrary();
  const h = location.hash.slice(1);
  const view = h === 'tags' || h === 'recall' ? h : 'timeline';
  await setView(view);
  if (h === 'add') addSheet();
  if (h === 'sync') syncSheet();
  await loadSyncFolder();
  // What other devices left in the shared folder shows once it is merged.
  if (sync.folder && (await quietFolderSync()) === null && !sheetStack.length) reload({ keepMenu: true });
}
start();
})();
