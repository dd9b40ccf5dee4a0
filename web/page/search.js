// The search view: searching by tags as they are typed, text matches, and
// deleting all the items a search found.
'use strict';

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
// HOW: 'typed' when a pause in typing started it (the suggestions stay open
// for the word being typed); 'enter' for Enter and the Search button, which
// add nothing when a pause already searched the same text (a slow Enter after
// typing sends the search once); anything else searches again in any case
// (a picked suggestion, the Any tag switch).
function runSearch(how) {
  clearTimeout(typeTimer);
  if (how !== 'typed') closeSugg();
  if (how === 'enter' && st.view === 'recall' && st.typedText === ui.q.value) return;
  if (st.view === 'recall') commitPending();
  setView('recall', { text: ui.q.value, keepQuery: true, typed: how === 'typed' });
}
ui.go.addEventListener('click', () => runSearch('enter'));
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
    runSearch('typed');
  }, TYPE_PAUSE_MS);
});
ui.q.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') { e.preventDefault(); runSearch('enter'); return; }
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
