// Switching views, and the Recent view (the timeline) with its due group and
// date range.
'use strict';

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
  // The text a pause in typing searched, while that search is the one shown.
  st.typedText = opts.typed ? opts.text : null;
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
