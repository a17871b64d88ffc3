// The application shell: entering it, the sidebar's navigation and the
// status bar that follows the engine.
import { errorText, invoke } from './ipc.js';
import { byId, makeEl, setText, setVisible } from './dom.js';
import {
  noteService,
  onServiceChange,
  serviceProblem,
  setAccountEmail,
  setConflictLines,
  setDeviceRefused,
  spaceChangeMark,
  spacesChangedSince,
} from './state.js';
import { drawView, showScreen, showView } from './nav.js';

export const STATUS_POLL_MS = 3000;
export const SYNC_NOW_REFRESH_MS = 1500;

// The one status poller of the page's life: it runs while the page is shown, and stands
// still while nothing shows it (the window hidden in the tray), so that an idle program
// does not ask every 3 s for a status no one sees. Shown again, the page asks at once.
let polling = false;
let poller = null;

function startPolling() {
  if (poller === null) poller = setInterval(refreshStatus, STATUS_POLL_MS);
}

function stopPolling() {
  if (poller !== null) clearInterval(poller);
  poller = null;
}

function onVisibility() {
  if (!polling) return;
  if (document.visibilityState === 'hidden') {
    stopPolling();
  } else if (poller === null) {
    refreshStatus();
    startPolling();
  }
}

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
    noteService(null);
  } catch (e) {
    // The shell opens all the same; the device block keeps what it held, and the status
    // bar says that the service did not answer.
    noteService(errorText(e));
  }
  showView('spaces');
  polling = true;
  // A page nobody sees (the program started in the tray at login) asks
  // nothing until it is shown; onVisibility asks at once then.
  if (document.visibilityState !== 'hidden') {
    refreshStatus();
    startPolling();
  }
}

export function statusText(s) {
  const detail = typeof s.detail === 'string' && s.detail !== '' ? ' - ' + s.detail : '';
  return String(s.state ?? '') + detail;
}

// The time of the last round changes once a round, the status is read every 3 s: the
// locale's formatting (costly in the web view) runs only for a new time.
let lastFormatted = { last: null, time: '' };

export function lastText(s) {
  if (!s.last) return '';
  if (lastFormatted.last !== s.last) {
    lastFormatted = { last: s.last, time: new Date(s.last * 1000).toLocaleTimeString() };
  }
  return `· última: ${lastFormatted.time} (${s.last_changes ?? 0} mud.)`;
}

// A conflict line as the status bar shows it: the space by its name ("[{id}] " of the
// engine's line becomes "{name}: ").
export function conflictLineText(line, spaces) {
  const m = /^\[([^\]]*)\] /.exec(line);
  if (!m) return line;
  const space = spaces.find((sp) => sp && sp.id === m[1]);
  const name = space && typeof space.name === 'string' && space.name !== '' ? space.name : m[1];
  return `${name}: ${line.slice(m[0].length)}`;
}

export function locksText(s) {
  const parts = [];
  if (Array.isArray(s.held) && s.held.length > 0) parts.push('editando: ' + s.held.join(', '));
  if (Array.isArray(s.readonly) && s.readonly.length > 0) {
    parts.push('🔒 só-leitura: ' + s.readonly.join(', '));
  }
  return parts.join(' · ');
}

// What the status bar says when the program does not answer: the texts of the last
// status would otherwise stay on screen as if they were still true.
export const NO_PROGRAM = 'sem resposta do programa';
export const NO_SERVICE = 'serviço inacessível';

function showUnreachable(e) {
  const text = `${NO_PROGRAM}: ${errorText(e)}`;
  const state = byId('state');
  if (state.textContent !== text) state.classList.remove('whole');
  setText('state', text);
  markFailed(state, true);
  setText('last', '');
  // The cards are as the program last told them, no more: shown faded until it answers.
  byId('grid').classList.add('stale');
}

// A failure's text is cut at two lines and shown whole on a press: while it is one, the
// state line is a button, for the keyboard too.
function markFailed(state, failed) {
  if (state.classList.contains('failed') === failed) return;
  state.classList.toggle('failed', failed);
  if (failed) {
    state.setAttribute('role', 'button');
    state.tabIndex = 0;
    state.setAttribute('aria-expanded', String(state.classList.contains('whole')));
  } else {
    for (const a of ['role', 'tabindex', 'aria-expanded']) state.removeAttribute(a);
  }
}

function showService(problem) {
  setText('service', problem === null ? '' : `⚠ ${NO_SERVICE}: ${problem}`);
  setVisible('service', problem !== null);
}

const signedOut = () => byId('app').classList.contains('hidden');

// Whether the service problem shown is the one the status told.
let serviceFromStatus = false;

// The poller asks on behind the sign-in card, but draws nothing there: what the shell
// would show then is the last person's, and the next entry draws its own.
export async function refreshStatus() {
  const mark = spaceChangeMark();
  let s;
  try {
    s = await invoke('sync_status');
  } catch (e) {
    console.error('sync_status:', e);
    if (!signedOut()) showUnreachable(e);
    return;
  }
  if (signedOut()) return;
  if (!s || typeof s !== 'object') {
    console.error('sync_status: resposta inválida', s);
    showUnreachable('resposta inválida');
    return;
  }
  byId('grid').classList.remove('stale');
  const state = byId('state');
  const text = statusText(s);
  if (state.textContent !== text) state.classList.remove('whole');
  setText('state', text);
  markFailed(state, s.state === 'erro');
  setText('last', lastText(s));
  setText('locks', locksText(s));
  // Revoked at the service: nothing syncs until this computer signs in and pairs again,
  // and every card says so.
  const refused = s.paired === true && s.device_refused === true;
  setVisible('refused', refused);
  setDeviceRefused(refused);
  // The engine's refresh could not reach the service (idle or not): said with its address,
  // until a refresh reaches it (what another request found out stays its own to clear).
  if (typeof s.service === 'string' && s.service !== '') {
    noteService(s.service);
    serviceFromStatus = true;
  } else if (serviceFromStatus) {
    serviceFromStatus = false;
    noteService(null);
  }
  const list = byId('conflicts');
  const lines = Array.isArray(s.conflicts) ? s.conflicts : [];
  // Redrawn only when the lines differ from those shown.
  const texts = lines.map((line) => (line === undefined || line === null ? '' : String(line)));
  const spaces = Array.isArray(s.spaces) ? s.spaces : [];
  const shownTexts = texts.map((line) => conflictLineText(line, spaces));
  const shown = [...list.children].map((li) => li.textContent);
  if (shown.length !== shownTexts.length || shown.some((t, i) => t !== shownTexts[i])) {
    list.replaceChildren(...shownTexts.map((line) => makeEl('li', '', line)));
  }
  setVisible('conflicts', lines.length > 0);
  setConflictLines(texts);
  // A reply asked for before a change of the spaces ended tells of the spaces as they
  // were: the change draws them itself.
  if (spacesChangedSince(mark)) return;
  if (!byId('view-spaces').classList.contains('hidden') && Array.isArray(s.spaces)) {
    drawView('spaces', s.spaces);
  }
}

async function syncNow() {
  setText('sync-msg', '');
  try {
    await invoke('sync_now');
  } catch (e) {
    console.error('sync_now:', e);
    setText('sync-msg', `não foi possível sincronizar: ${errorText(e)}`);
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
  // Signing in again pairs this computer anew: the same account finds its spaces' folders
  // here as they were, another account meets none of them.
  byId('pair-again').addEventListener('click', () => showScreen('auth'));
  // A long error is cut at two lines; a click shows it whole (and cuts it again).
  byId('state').addEventListener('click', () => {
    const state = byId('state');
    if (!state.classList.contains('failed')) return;
    state.classList.toggle('whole');
    state.setAttribute('aria-expanded', String(state.classList.contains('whole')));
  });
  document.addEventListener('visibilitychange', onVisibility);
  onServiceChange(showService);
  showService(serviceProblem);
}

// Signing out: the status bar and this device's block as at load.
export function clearShell() {
  serviceFromStatus = false;
  setText('state', '…');
  markFailed(byId('state'), false);
  byId('state').classList.remove('whole');
  byId('grid').classList.remove('stale');
  setText('last', '');
  setText('locks', '');
  setVisible('refused', false);
  byId('conflicts').replaceChildren();
  setVisible('conflicts', false);
  setText('dev-name', '-');
  setText('dev-sub', '');
}
