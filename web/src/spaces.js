// The spaces view: one card per space of the account, redrawn whole from a list.
import { invoke } from './ipc.js';
import { byId, makeEl, avatar } from './dom.js';
import { setSpaceList } from './state.js';
import { openDialog, reloadView } from './nav.js';
import { backendLabel, memberNames, spaceState } from './space_labels.js';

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

  card.addEventListener('click', () => openDialog('space', space));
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
  byId('new-sync').addEventListener('click', () => openDialog('wizard'));
}
