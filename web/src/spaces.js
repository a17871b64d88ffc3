// The spaces view: one card per space of the account, redrawn whole from a list.
import { errorText, invoke } from './ipc.js';
import { actsAsButton, byId, makeEl, avatar, setText } from './dom.js';
import { conflictLines, conflictsOf, deviceRefused, setSpaceList } from './state.js';
import { openDialog, reloadView } from './nav.js';
import { backendLabel, memberNames, spaceState } from './space_labels.js';

export function spaceCard(space) {
  const card = actsAsButton(makeEl('div', 'space'));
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
  // A space the service no longer lists still has its folder here.
  if ((space.configured || space.removed === true) && typeof local === 'string' && local !== '') {
    card.append(makeEl('div', 'path', '📁 ' + local));
  } else {
    card.append(makeEl('div', 'path warn', '⚠ definir caminho neste PC'));
  }

  const meta = makeEl('div', 'meta');
  const state = spaceState(space, conflictsOf(space.id), deviceRefused);
  const left = makeEl('span', 'state');
  const dot = makeEl('span', 'dot');
  dot.style.background = state.color;
  left.append(dot, document.createTextNode(state.text));
  left.title = state.detail ?? state.text; // a long reason is cut on the card, whole here
  meta.append(left, makeEl('span', 'backend', backendLabel(space.backend_kind)));
  card.append(meta);

  card.addEventListener('click', () => openDialog('space', space));
  return card;
}

// What the grid shows now, as text: a redraw from an equal list would change nothing but
// would replace the cards under the pointer, and a click whose press and release straddle
// the status poll's redraw (every 3 s) would be lost.
let drawn = null;

// The one writer of `spaceList`: every list the grid is given, from `loadSpaces` or the status
// poll, becomes it here.
export function renderSpaces(list) {
  setSpaceList(list);
  const grid = byId('grid');
  const text = JSON.stringify([list ?? [], conflictLines, deviceRefused]);
  if (text === drawn && grid.childElementCount > 0) return;
  drawn = text;
  // A card with the keyboard's focus keeps it when the grid is drawn again.
  const active = document.activeElement;
  const focusedId = active && grid.contains(active) ? active.dataset.id : undefined;
  grid.replaceChildren();
  if (!list || list.length === 0) {
    grid.append(makeEl('p', 'muted', 'Nenhum espaço ainda. Clique em “＋ Novo sync”.'));
    return;
  }
  for (const space of list) grid.append(spaceCard(space));
  if (focusedId !== undefined) {
    const again = [...grid.children].find((c) => c.dataset.id === focusedId);
    if (again) again.focus({ preventScroll: true });
  }
}

export const SPACES_NOT_LOADED = 'não foi possível carregar os espaços';

// A list that could not be read says so above the cards it leaves as they were.
export async function loadSpaces() {
  try {
    renderSpaces(await invoke('list_spaces', {}));
    setText('spaces-msg', '');
  } catch (e) {
    console.error('list_spaces:', e);
    setText('spaces-msg', `${SPACES_NOT_LOADED}: ${errorText(e)}`);
  }
  await reloadView('invites');
}

export function wireSpaces() {
  byId('new-sync').addEventListener('click', () => openDialog('wizard'));
}

export function clearSpaces() {
  drawn = null;
  byId('grid').replaceChildren();
}
