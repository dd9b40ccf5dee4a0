// Starts the page: the version, the library and its project, the first view
// from the address, then the saved shared folder.
'use strict';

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
