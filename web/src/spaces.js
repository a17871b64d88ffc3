// The spaces view: one card per space of the account, redrawn whole from a list.
import { invoke } from './ipc.js';
import { byId, makeEl, avatar, BACKEND_LABELS, previewSummary } from './dom.js';
import { setSpaceList } from './state.js';
import { reloadView } from './nav.js';
import { openSpaceDialog } from './space_dialog.js';
import { wireModal } from './modal.js';
import { openWizard } from './wizard.js';
import { wireConnections } from './connections.js';
import { wireInviteLink } from './invites.js';

export const STATUS_GREY = '#8a90a4';
export const STATUS_AMBER = '#e0a83c';
export const STATUS_TEAL = '#4fd1c5';
export const STATUS_GREEN = '#56d364';
export const STATUS_RED = '#f0736a';

// The label of a storage backend kind; a kind without a label is shown as itself, and an
// absent kind (a record not yet listed by the service) has no label at all.
export function backendLabel(kind) {
  if (kind === undefined || kind === null) return '';
  if (Object.prototype.hasOwnProperty.call(BACKEND_LABELS, kind)) return BACKEND_LABELS[kind];
  return String(kind);
}

// The members' names: texts as they are, records by their person.
export function memberNames(space) {
  const members = space && Array.isArray(space.members) ? space.members : [];
  return members.map((m) => (typeof m === 'string' ? m : ((m && m.person) ?? '')));
}

// The card's status line: the first condition that holds wins.
export function spaceState(space) {
  if (!space.configured) return { text: 'sem caminho', color: STATUS_GREY };
  if (space.pending) {
    return { text: '⚠ confirmar: ' + previewSummary(space.pending), color: STATUS_AMBER };
  }
  if (!space.activated) return { text: 'pausado - revisar e ativar', color: STATUS_GREY };
  if (space.progress) {
    const { pct, files } = space.progress;
    return { text: `sincronizando · ${pct}% (${files} arq.)`, color: STATUS_TEAL };
  }
  // The last run failed: the card says so until a run ends well.
  if (typeof space.last_error === 'string' && space.last_error !== '') {
    return { text: '⚠ erro: ' + space.last_error, color: STATUS_RED };
  }
  return { text: 'ativo (em dia)', color: STATUS_GREEN };
}

export function spaceCard(space) {
  const card = makeEl('div', 'space');
  card.dataset.id = space.id ?? '';
  card.append(makeEl('div', 'glow'));

  const top = makeEl('div', 'top');
  top.append(makeEl('h3', '', space.name ?? ''));
  const shared = space.kind === 'compartilhado';
  top.append(makeEl('span', shared ? 'kind comp' : 'kind pess', space.kind ?? ''));
  card.append(top);

  const avatars = makeEl('div', 'avatars');
  for (const name of memberNames(space)) avatars.append(avatar(name));
  card.append(avatars);

  const local = space.local_path;
  if (space.configured && typeof local === 'string' && local !== '') {
    card.append(makeEl('div', 'path', '📁 ' + local));
  } else {
    card.append(makeEl('div', 'path warn', '⚠ definir caminho neste PC'));
  }

  const meta = makeEl('div', 'meta');
  const state = spaceState(space);
  const left = makeEl('span', 'state');
  const dot = makeEl('span', 'dot');
  dot.style.background = state.color;
  left.append(dot, document.createTextNode(state.text));
  left.title = state.text; // a long reason is cut on the card, whole here
  meta.append(left, makeEl('span', 'backend', backendLabel(space.backend_kind)));
  card.append(meta);

  card.addEventListener('click', () => openSpaceDialog(space));
  return card;
}

// What the grid shows now, as text: a redraw from an equal list would change nothing but
// would replace the cards under the pointer, and a click whose press and release straddle
// the status poll's redraw (every 3 s) would be lost.
let drawn = null;

export function renderSpaces(list) {
  const grid = byId('grid');
  const text = JSON.stringify(list ?? []);
  if (text === drawn && grid.childElementCount > 0) return;
  drawn = text;
  grid.replaceChildren();
  if (!list || list.length === 0) {
    grid.append(makeEl('p', 'muted', 'Nenhum espaço ainda. Clique em “＋ Novo sync”.'));
    return;
  }
  for (const space of list) grid.append(spaceCard(space));
}

export async function loadSpaces() {
  try {
    const list = await invoke('list_spaces', {});
    setSpaceList(list);
    renderSpaces(list);
  } catch (e) {
    console.error('list_spaces:', e);
  }
  await reloadView('invites');
}

export function wireSpaces() {
  byId('new-sync').addEventListener('click', () => openWizard());
}

// Every fixed element of the views of spaces, connections, devices, invitations and the
// invite link gets its handler here, once, when the script starts.
export function wireViews() {
  wireSpaces();
  wireModal();
  wireConnections();
  wireInviteLink();
}
