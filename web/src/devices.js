// The devices view: the devices paired with the account, any of which can be revoked.
import { errorText, invoke } from './ipc.js';
import { noteService } from './state.js';
import { byId, makeEl, makeButton, whoBlock } from './dom.js';
import { showScreen } from './nav.js';

async function revoke(dev, isThis) {
  const ask =
    `Remover "${dev.name ?? ''}"?\n\n` +
    (isThis
      ? 'Este é o dispositivo atual - você será desconectado.'
      : 'O outro dispositivo perde o acesso (token revogado).');
  if (!confirm(ask)) return;
  let wasThis;
  try {
    wasThis = await invoke('revoke_device', { deviceId: dev.device_id });
  } catch (e) {
    alert(`erro: ${e}`);
    return;
  }
  if (wasThis === true) {
    showScreen('auth');
  } else {
    await loadDevices();
  }
}

export async function loadDevices() {
  const list = byId('dev-list');
  list.replaceChildren();
  let view;
  try {
    view = await invoke('list_devices', {});
  } catch (e) {
    noteService(errorText(e));
    list.replaceChildren(makeEl('p', 'muted', `erro: ${errorText(e)}`));
    return;
  }
  noteService(null);
  const person = view.person ?? '';
  const rows = [];
  for (const dev of view.devices || []) {
    const isThis = dev.device_id === view.this_device;
    const row = makeEl('div', 'row');
    row.append(whoBlock(person, (dev.name ?? '') + (isThis ? ' (este)' : ''), person));
    row.append(
      makeButton(isThis ? 'Desconectar este' : 'Remover', 'btn danger sm', () =>
        revoke(dev, isThis),
      ),
    );
    rows.push(row);
  }
  // A second load started meanwhile may have drawn already: draw only from this answer.
  list.replaceChildren(...rows);
}

export function clearDevices() {
  byId('dev-list').replaceChildren();
}
