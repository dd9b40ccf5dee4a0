// The page's behaviour. Everything the user stored (values, keys, document
// text, paths) reaches the DOM only through text nodes and attribute setters:
// nothing here builds markup from strings or assigns innerHTML.
//
// The script is split by view into files that share one scope: the page
// includes them in order, core.js first and start.js last, so a file may
// call what a later one defines only once the page has started.
'use strict';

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
  typedText: null,        // the text of the search a pause in typing started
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
  document.body.classList.add('sheet-open');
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
  document.body.classList.toggle('sheet-open', sheetStack.length > 0);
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
