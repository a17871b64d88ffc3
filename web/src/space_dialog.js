// The space dialog: how one space runs on this computer, shown in the overlay.
import { invoke } from './ipc.js';
import { byId, makeEl, previewSummary, kindIcon } from './dom.js';
import { accountEmail, connectionList, setConnectionList } from './state.js';
import { reloadView } from './nav.js';
import { closeModal, openModal } from './modal.js';
import { memberNames, backendLabel, STATUS_AMBER, STATUS_GREY } from './space_labels.js';
import { CONNECTION_ROOT, INVITE_EMAIL_PLACEHOLDER, rootChoice } from './space_fields.js';

const REMOVED_CONNECTION = '- conexão removida; escolha outra -';

function storedText(v) {
  return typeof v === 'string' ? v : '';
}

export function isOwnSpace(space) {
  return typeof accountEmail === 'string' && accountEmail !== '' && space.owner === accountEmail;
}

function button(text, className, onClick) {
  const b = makeEl('button', className, text);
  b.type = 'button';
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

// An action that closes the dialog and reloads the spaces when it succeeds, and shows the
// error in an alert (the dialog staying open as it was) when it fails.
function closingAction(command, id) {
  return async () => {
    try {
      await invoke(command, { id });
    } catch (e) {
      alert(`erro: ${e}`);
      return;
    }
    closeModal();
    await reloadView('spaces');
  };
}

export async function openSpaceDialog(space) {
  const wiz = byId('wiz');
  const owned = isOwnSpace(space);
  const names = memberNames(space);
  const nodes = [];

  nodes.push(makeEl('h2', '', space.name ?? ''));
  nodes.push(makeEl('p', 'q', `${space.kind ?? ''} · ${names.join(', ')}`));
  let dest = 'destino: ' + backendLabel(space.backend_kind);
  if (space.encrypted === true) dest += ' · cifrado';
  nodes.push(makeEl('p', 'muted small', dest));

  nodes.push(makeEl('label', '', 'Pasta de trabalho neste PC'));
  const pick = makeEl('div', 'pathpick');
  const local = makeEl('input');
  local.placeholder = 'ainda não definida';
  if (typeof space.local_path === 'string' && space.local_path !== '')
    local.value = space.local_path;
  const browse = button('Procurar…', 'btn ghost sm', async () => {
    try {
      const path = await invoke('pick_folder', { folder: local.value.trim() });
      if (typeof path === 'string') local.value = path;
    } catch (e) {
      console.error('pick_folder:', e);
    }
  });
  pick.append(local, browse);
  nodes.push(pick);

  let select = null;
  let subpath = null;
  let root = null;
  if (space.backend_kind !== 'r2') {
    try {
      setConnectionList(await invoke('list_connections', {}));
    } catch (e) {
      console.error('list_connections:', e);
    }
    nodes.push(makeEl('label', '', 'Conexão'));
    select = makeEl('select');
    const stored = storedText(space.connection_id);
    const matching = (connectionList || []).filter((c) => c.kind === space.backend_kind);
    // A stored connection that is gone stays chosen until another is: saving the dialog
    // unchanged must not move the space to whichever connection happens to be first.
    if (stored !== '' && !matching.some((c) => c.id === stored)) {
      const opt = makeEl('option', '', REMOVED_CONNECTION);
      opt.value = stored;
      select.append(opt);
    }
    for (const c of matching) {
      const opt = makeEl('option', '', `${kindIcon(c.kind)} ${c.label ?? ''}`);
      opt.value = c.id ?? '';
      select.append(opt);
    }
    if (matching.length === 0) {
      const opt = makeEl('option', '', '- nenhuma; crie em Conexões -');
      opt.value = '';
      select.append(opt);
    }
    select.selectedIndex = 0;
    if (stored !== '') select.value = stored;
    nodes.push(select);
    nodes.push(makeEl('label', '', 'Pasta dentro da conexão'));
    subpath = makeEl('input');
    subpath.placeholder = space.id ?? '';
    subpath.value = storedText(space.subpath);
    nodes.push(subpath);
    if (space.backend_kind === 'nas') {
      const hasSettings = typeof space.local_path === 'string' && space.local_path !== '';
      // Without settings on this device yet (a space just accepted), the folder the wizard
      // suggests when a space is made: its name, where the owner's device keeps it unless
      // the owner chose otherwise.
      if (!hasSettings) subpath.value = space.name ?? '';
      // An empty folder inside a NAS is its root: stored settings without one show the
      // root as chosen, and a new choice of it is made here, on purpose.
      root = rootChoice(hasSettings && stored !== '' && storedText(space.subpath) === '', subpath);
      nodes.push(root.label);
    }
  }

  nodes.push(
    button('Salvar', 'btn sm full', async () => {
      const args = {
        id: space.id,
        local: local.value.trim(),
        connectionId: select ? select.value : '',
        subpath: root && root.box.checked ? CONNECTION_ROOT : subpath ? subpath.value.trim() : '',
      };
      try {
        await invoke('set_space_path', args);
      } catch (e) {
        alert(`erro: ${e}`);
        return;
      }
      closeModal();
      await reloadView('spaces');
    }),
  );

  if (space.kind === 'compartilhado' && owned) {
    nodes.push(makeEl('label', '', 'Convidar pessoa (e-mail)'));
    const email = makeEl('input');
    email.type = 'email';
    email.placeholder = INVITE_EMAIL_PLACEHOLDER;
    nodes.push(email);
    const send = button('Enviar convite', 'btn ghost sm full', async () => {
      if (!email.value.includes('@')) return;
      let reply;
      try {
        reply = await invoke('invite_to_space', {
          id: space.id,
          email: email.value.trim().toLowerCase(),
        });
      } catch (e) {
        alert(`erro: ${e}`);
        return;
      }
      email.value = '';
      send.textContent = 'convite enviado ✓';
      if (reply && reply.has_account === false && reply.account_invite_code) {
        alert(
          'Essa pessoa ainda não tem conta no Tovara.\n\n' +
            `Código de cadastro: ${reply.account_invite_code}\n\n` +
            'Peça pra ela usar este código ao criar a conta (ela também precisa aceitar o espaço depois).',
        );
      }
    });
    nodes.push(send);
  }

  if (space.configured === true) {
    const line = makeEl('p', 'muted small preview');
    if (space.pending) {
      line.textContent = '⚠ vai apagar - ' + previewSummary(space.pending);
      line.style.color = STATUS_AMBER;
    }
    nodes.push(line);
    if (space.pending) {
      const confirmBtn = button(
        'Confirmar e sincronizar (vai apagar)',
        'btn sm full',
        closingAction('space_confirm', space.id),
      );
      confirmBtn.style.background = STATUS_AMBER;
      nodes.push(
        confirmBtn,
        button('Pausar', 'btn ghost sm full', closingAction('space_pause', space.id)),
      );
    } else if (space.activated === true) {
      nodes.push(
        button('Pausar sync', 'btn ghost sm full', closingAction('space_pause', space.id)),
      );
    } else {
      const review = button(
        'Revisar (prévia do que vai acontecer)',
        'btn ghost sm full',
        async () => {
          review.textContent = 'calculando…';
          review.disabled = true;
          try {
            const p = await invoke('space_preview', { id: space.id });
            if (p.error) {
              line.textContent = `erro: ${p.error}`;
            } else {
              line.textContent = 'vai ' + previewSummary(p);
            }
            line.style.color = p.deletes > 0 ? STATUS_AMBER : STATUS_GREY;
          } catch (e) {
            line.textContent = `erro: ${e}`;
          }
          review.textContent = 'Revisar (prévia do que vai acontecer)';
          review.disabled = false;
        },
      );
      nodes.push(
        review,
        button('Ativar e sincronizar', 'btn sm full', closingAction('space_activate', space.id)),
      );
    }
  }

  const danger = button(
    owned ? 'Remover espaço' : 'Sair do espaço',
    'btn danger sm full',
    async () => {
      const ask =
        `${owned ? 'Remover' : 'Sair de'} "${space.name ?? ''}"?\n\n` +
        'Isso NÃO apaga seus arquivos (nem locais nem no destino) - só desfaz o sync neste app.';
      if (!confirm(ask)) return;
      await closingAction(owned ? 'delete_space' : 'leave_space', space.id)();
    },
  );
  danger.style.marginTop = '12px';
  nodes.push(danger);

  const act = makeEl('div', 'wact');
  act.append(button('Fechar', 'btn ghost sm', closeModal), makeEl('span'));
  nodes.push(act);

  wiz.replaceChildren(...nodes);
  openModal();
}
