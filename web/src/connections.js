// The connections view: storage destinations stored on this device only, which every
// space on Google Drive or a NAS refers to.
import { errorText, invoke } from './ipc.js';
import { byId, makeEl, kindIcon, connectionDetail, showMessage } from './dom.js';
import { setConnectionList } from './state.js';

export const CONNECTIONS_NOT_LOADED = 'não foi possível carregar as conexões';

// "NAS " and the last non-empty segment of the picked path, split at both separators;
// the file system's root has no segment and is named by itself.
export function nasLabel(path) {
  const parts = path.split(/[\\/]/).filter((s) => s !== '');
  return 'NAS ' + (parts.length ? parts[parts.length - 1] : path);
}

function connectionRow(c) {
  const row = makeEl('div', 'row');
  const text = makeEl('div');
  text.append(makeEl('b', '', `${kindIcon(c.kind)} ${c.label ?? ''}`));
  text.append(makeEl('div', 'muted small', connectionDetail(c)));
  const remove = makeEl('button', 'btn danger sm', 'Remover');
  remove.type = 'button';
  remove.addEventListener('click', async () => {
    const ask = `Remover a conexão "${c.label ?? ''}"? Espaços que a usam ficam sem destino até você reatribuir.`;
    if (!confirm(ask)) return;
    try {
      await invoke('remove_connection', { id: c.id });
    } catch (e) {
      alert(`erro: ${e}`);
      return;
    }
    await loadConnections();
  });
  row.append(text, remove);
  return row;
}

export async function loadConnections() {
  let list = [];
  const box = byId('conn-list');
  try {
    list = await invoke('list_connections', {});
  } catch (e) {
    // Not "none": what is stored is not known.
    console.error('list_connections:', e);
    box.replaceChildren(makeEl('p', 'msg', `${CONNECTIONS_NOT_LOADED}: ${errorText(e)}`));
    return;
  }
  setConnectionList(list);
  box.replaceChildren();
  if (!list || list.length === 0) {
    box.append(
      makeEl('p', 'muted', 'Nenhuma conexão ainda. Conecte o Google Drive ou um NAS acima.'),
    );
    return;
  }
  for (const c of list) box.append(connectionRow(c));
}

export async function addGdriveConnection() {
  showMessage('conn-msg', 'abrindo o navegador… autorize o Google e volte (pode demorar).');
  try {
    const token = await invoke('authorize_gdrive', {});
    await invoke('add_connection', { kind: 'gdrive', label: 'Google Drive', token, nasRoot: '' });
  } catch (e) {
    showMessage('conn-msg', `falha: ${e}`);
    return;
  }
  showMessage('conn-msg', 'Google Drive conectado ✓');
  await loadConnections();
}

export async function addNasConnection() {
  try {
    const path = await invoke('pick_folder', {});
    if (typeof path !== 'string' || path === '') return;
    await invoke('add_connection', {
      kind: 'nas',
      label: nasLabel(path),
      token: '',
      nasRoot: path,
    });
  } catch (e) {
    showMessage('conn-msg', `falha: ${e}`);
    return;
  }
  showMessage('conn-msg', 'NAS adicionado ✓');
  await loadConnections();
}

export function wireConnections() {
  byId('conn-add-gdrive').addEventListener('click', addGdriveConnection);
  byId('conn-add-nas').addEventListener('click', addNasConnection);
}

export function clearConnections() {
  byId('conn-list').replaceChildren();
}
