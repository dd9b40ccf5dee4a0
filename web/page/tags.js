// The Tags view: the tag list, projects, and removing, renaming or deleting
// the items under a tag.
'use strict';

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
