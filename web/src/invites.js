// The invitations view (the spaces other people have shared with this account, and the
// counter on its navigation entry) and the invite-link view.
import { errorText, invoke } from './ipc.js';
import { byId, setVisible, setText, showMessage, makeEl, makeButton, whoBlock } from './dom.js';
import { noteService, spaceList } from './state.js';
import { openDialog, showView } from './nav.js';

export const COPIED_MS = 1500;
export const INVITES_NOT_LOADED = 'não foi possível carregar os convites';

// The record of a space the account has just accepted, as the reloaded list has it; the
// invitation's own fields when the list does not have it (yet).
export function acceptedSpaceRecord(invite, list) {
  const found = (list || []).find((s) => s.id === invite.id);
  if (found) return found;
  return {
    id: invite.id,
    name: invite.name,
    kind: invite.kind,
    local_path: null,
    configured: false,
    members: [],
  };
}

async function accept(invite) {
  try {
    await invoke('accept_space', { id: invite.id });
  } catch (e) {
    alert(`erro: ${e}`);
    return;
  }
  // Showing the spaces view reloads them; the dialog opens on the list that load got.
  await showView('spaces');
  await openDialog('space', acceptedSpaceRecord(invite, spaceList));
}

export async function loadInvites() {
  let invites = [];
  const list = byId('inv-list');
  try {
    invites = (await invoke('list_invites', {})) || [];
    noteService(null);
  } catch (e) {
    // Whether anything is pending is not known: the list says why, not "none".
    console.error('list_invites:', e);
    noteService(errorText(e));
    setVisible('inv-badge', false);
    list.replaceChildren(makeEl('p', 'msg', `${INVITES_NOT_LOADED}: ${errorText(e)}`));
    return;
  }
  setText('inv-badge', String(invites.length));
  setVisible('inv-badge', invites.length > 0);
  if (invites.length === 0) {
    list.replaceChildren(makeEl('p', 'muted', 'Nenhum convite pendente.'));
    return;
  }
  const rows = invites.map((inv) => {
    const by = typeof inv.invited_by === 'string' && inv.invited_by !== '' ? inv.invited_by : null;
    const row = makeEl('div', 'row inv');
    row.append(whoBlock(by ?? '?', inv.name ?? '', `${by ?? '?'} · ${inv.kind ?? ''}`));
    row.append(makeButton('Aceitar e escolher pasta', 'btn sm', () => accept(inv)));
    return row;
  });
  list.replaceChildren(...rows);
}

export async function generateInviteLink() {
  const expiresDays = parseInt(byId('il-days').value, 10);
  const maxUses = parseInt(byId('il-uses').value, 10);
  setText('il-msg', 'gerando…');
  let link;
  try {
    link = await invoke('create_invite_link', { maxUses, expiresDays });
  } catch (e) {
    showMessage('il-msg', `erro: ${e}`);
    return;
  }
  setText('il-msg', '');
  byId('il-url').value = link;
  setVisible('il-out', true);
}

export async function copyInviteLink() {
  const input = byId('il-url');
  try {
    await navigator.clipboard.writeText(input.value);
  } catch {
    // Without the asynchronous clipboard (or refused by it), the document's copy command
    // copies the selected text of the field.
    input.select();
    try {
      document.execCommand('copy');
    } catch {
      /* nothing more to try */
    }
  }
  const btn = byId('il-copy');
  btn.textContent = 'Copiado ✓';
  setTimeout(() => {
    btn.textContent = 'Copiar';
  }, COPIED_MS);
}

export function wireInviteLink() {
  byId('il-gen').addEventListener('click', generateInviteLink);
  byId('il-copy').addEventListener('click', copyInviteLink);
}

export function clearInvites() {
  byId('inv-list').replaceChildren();
  setText('inv-badge', '0');
  setVisible('inv-badge', false);
  setVisible('il-out', false);
  byId('il-copy').textContent = 'Copiar';
}
