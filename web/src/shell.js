// The application shell: entering it, the sidebar's navigation and the
// status bar that follows the engine.
import { invoke } from './ipc.js';
import { byId, makeEl, setText, setVisible } from './dom.js';
import { setAccountEmail, setSpaceList } from './state.js';
import { drawView, showScreen, showView } from './nav.js';

export const STATUS_POLL_MS = 3000;
export const SYNC_NOW_REFRESH_MS = 1500;

// The one status poller of the page's life.
let poller = null;

export async function enterApp() {
  setVisible('auth', false);
  setVisible('app', true);
  try {
    const view = await invoke('list_devices');
    const person = typeof view?.person === 'string' ? view.person : '';
    setAccountEmail(person);
    const rows = Array.isArray(view?.devices) ? view.devices : [];
    const mine = rows.find((d) => d && d.device_id === view.this_device);
    setText('dev-name', mine ? mine.name : 'este PC');
    setText('dev-sub', person);
  } catch {
    // The shell opens all the same; the device block keeps what it held.
  }
  showView('spaces');
  refreshStatus();
  if (poller === null) poller = setInterval(refreshStatus, STATUS_POLL_MS);
}

export function statusText(s) {
  const detail = typeof s.detail === 'string' && s.detail !== '' ? ' - ' + s.detail : '';
  return String(s.state ?? '') + detail;
}

export function lastText(s) {
  if (!s.last) return '';
  const time = new Date(s.last * 1000).toLocaleTimeString();
  return `· última: ${time} (${s.last_changes ?? 0} mud.)`;
}

export function locksText(s) {
  const parts = [];
  if (Array.isArray(s.held) && s.held.length > 0) parts.push('editando: ' + s.held.join(', '));
  if (Array.isArray(s.readonly) && s.readonly.length > 0) {
    parts.push('🔒 só-leitura: ' + s.readonly.join(', '));
  }
  return parts.join(' · ');
}

export async function refreshStatus() {
  let s;
  try {
    s = await invoke('sync_status');
  } catch (e) {
    console.error('sync_status:', e);
    return;
  }
  if (!s || typeof s !== 'object') {
    console.error('sync_status: resposta inválida', s);
    return;
  }
  const state = byId('state');
  const text = statusText(s);
  if (state.textContent !== text) state.classList.remove('whole');
  setText('state', text);
  state.classList.toggle('failed', s.state === 'erro');
  setText('last', lastText(s));
  setText('locks', locksText(s));
  // Revoked at the service: nothing syncs until this computer signs in and pairs again.
  setVisible('refused', s.paired === true && s.device_refused === true);
  const list = byId('conflicts');
  const lines = Array.isArray(s.conflicts) ? s.conflicts : [];
  // Redrawn only when the lines differ from those shown.
  const texts = lines.map((line) => (line === undefined || line === null ? '' : String(line)));
  const shown = [...list.children].map((li) => li.textContent);
  if (shown.length !== texts.length || shown.some((t, i) => t !== texts[i])) {
    list.replaceChildren(...lines.map((line) => makeEl('li', '', line)));
  }
  setVisible('conflicts', lines.length > 0);
  if (!byId('view-spaces').classList.contains('hidden') && Array.isArray(s.spaces)) {
    setSpaceList(s.spaces);
    drawView('spaces', s.spaces);
  }
}

async function syncNow() {
  try {
    await invoke('sync_now');
  } catch (e) {
    console.error('sync_now:', e);
    return;
  }
  setTimeout(refreshStatus, SYNC_NOW_REFRESH_MS);
}

// The sidebar's one click handler and the status bar's button.
export function attachShell() {
  byId('app')
    .querySelector('.side')
    .addEventListener('click', (ev) => {
      const entry = ev.target.closest('[data-nav]');
      if (entry) showView(entry.dataset.nav);
    });
  byId('sync-now').addEventListener('click', syncNow);
  // Signing in again pairs this computer anew; its spaces and folders stay as they are.
  byId('pair-again').addEventListener('click', () => showScreen('auth'));
  // A long error is cut at two lines; a click shows it whole (and cuts it again).
  byId('state').addEventListener('click', () => byId('state').classList.toggle('whole'));
}
