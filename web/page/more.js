// The More menu: the version line, freeing space, switching library.
'use strict';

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
