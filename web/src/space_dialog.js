// The space dialog: how one space runs on this computer, shown in the overlay.
import { errorText, invoke } from './ipc.js';
import {
  byId,
  makeEl,
  makeButton,
  holdSummary,
  previewSummary,
  kindIcon,
  isBusy,
  setBusy,
} from './dom.js';
import {
  accountEmail,
  changingSpaces,
  connectionList,
  setConnectionList,
  spaceList,
} from './state.js';
import { reloadView } from './nav.js';
import { closeModal, openModal } from './modal.js';
import { memberNames, backendLabel, STATUS_AMBER, STATUS_GREY } from './space_labels.js';
import { CONNECTION_ROOT, INVITE_EMAIL_PLACEHOLDER, rootChoice } from './space_fields.js';

const REMOVED_CONNECTION = '- conexão removida; escolha outra -';

function labelFor(id, text) {
  const label = makeEl('label', '', text);
  label.htmlFor = id;
  return label;
}

function storedText(v) {
  return typeof v === 'string' ? v : '';
}

export function isOwnSpace(space) {
  return typeof accountEmail === 'string' && accountEmail !== '' && space.owner === accountEmail;
}

// An action that closes the dialog and reloads the spaces when it succeeds, and shows the
// error in an alert (the dialog staying open as it was) when it fails.
// The grid takes the action as one change, and the dialog closes on the list drawn after it.
function closingAction(command, id) {
  return () => closingChange(() => invoke(command, { id }));
}

async function closingChange(work) {
  let failed = null;
  await changingSpaces(async () => {
    try {
      await work();
    } catch (e) {
      failed = e;
      return;
    }
    await reloadView('spaces');
  });
  if (failed !== null) {
    alert(`erro: ${errorText(failed)}`);
    return;
  }
  closeModal();
}

// A confirmation lets through only what this program showed. When it had not shown it
// (another run held the space, or the program started again since), nothing is let
// through: the alert says so, and the dialog shows the space as it is now, with the
// preview of now to confirm, or with nothing to confirm.
function confirmAction(id) {
  return async () => {
    let failed = null;
    await changingSpaces(async () => {
      try {
        await invoke('space_confirm', { id });
      } catch (e) {
        failed = e;
      }
      await reloadView('spaces');
    });
    if (failed === null) {
      closeModal();
      return;
    }
    alert(`erro: ${errorText(failed)}`);
    const now = spaceList.find((sp) => sp && sp.id === id);
    if (now) await openSpaceDialog(now);
    else closeModal();
  };
}

// The heading: the space's name, its kind and members, and where its files are kept.
function headingPart(space) {
  let dest = 'destino: ' + backendLabel(space.backend_kind);
  if (space.encrypted === true) dest += ' · cifrado';
  return [
    makeEl('h2', '', space.name ?? ''),
    makeEl('p', 'q', `${space.kind ?? ''} · ${memberNames(space).join(', ')}`),
    makeEl('p', 'muted small', dest),
  ];
}

// The working folder on this computer, with the folder picker.
function folderPart(space) {
  const pick = makeEl('div', 'pathpick');
  const local = makeEl('input');
  local.id = 'd-local';
  local.dataset.submit = 'd-save';
  local.placeholder = 'ainda não definida';
  if (typeof space.local_path === 'string' && space.local_path !== '') {
    local.value = space.local_path;
  }
  const browse = makeButton('Procurar…', 'btn ghost sm', async () => {
    try {
      const path = await invoke('pick_folder', { folder: local.value.trim() });
      if (typeof path === 'string') local.value = path;
    } catch (e) {
      console.error('pick_folder:', e);
    }
  });
  pick.append(local, browse);
  return { nodes: [labelFor('d-local', 'Pasta de trabalho neste PC'), pick], local };
}

// The connection's choices for a space of its kind, the stored one chosen.
function connectionSelect(space) {
  const select = makeEl('select');
  select.id = 'd-conn';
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
  return select;
}

// Where a space not on R2 keeps its files: the connection, from a fresh list of them, and
// the folder inside it (on a NAS, or the NAS's root chosen on purpose).
async function destinationPart(space) {
  try {
    setConnectionList(await invoke('list_connections', {}));
  } catch (e) {
    console.error('list_connections:', e);
  }
  const select = connectionSelect(space);
  const subpath = makeEl('input');
  subpath.id = 'd-subpath';
  subpath.dataset.submit = 'd-save';
  subpath.placeholder = space.id ?? '';
  subpath.value = storedText(space.subpath);
  const nodes = [
    labelFor('d-conn', 'Conexão'),
    select,
    labelFor('d-subpath', 'Pasta dentro da conexão'),
    subpath,
  ];
  let root = null;
  if (space.backend_kind === 'nas') {
    const hasSettings = typeof space.local_path === 'string' && space.local_path !== '';
    // Without settings on this device yet (a space just accepted), the folder the wizard
    // suggests when a space is made: its name, where the owner's device keeps it unless
    // the owner chose otherwise.
    if (!hasSettings) subpath.value = space.name ?? '';
    // An empty folder inside a NAS is its root: stored settings without one show the
    // root as chosen, and a new choice of it is made here, on purpose.
    const stored = storedText(space.connection_id);
    root = rootChoice(hasSettings && stored !== '' && storedText(space.subpath) === '', subpath);
    nodes.push(root.label);
  }
  return { nodes, select, subpath, root };
}

// "Salvar": the working folder and, for a space not on R2, its destination.
function saveButton(space, local, destination) {
  const save = makeButton('Salvar', 'btn sm full', async () => {
    let connectionId = '';
    let subpath = '';
    if (destination) {
      connectionId = destination.select.value;
      subpath = destination.root?.box.checked ? CONNECTION_ROOT : destination.subpath.value.trim();
    }
    await closingChange(() =>
      invoke('set_space_path', {
        id: space.id,
        local: local.value.trim(),
        connectionId,
        subpath,
      }),
    );
  });
  save.id = 'd-save';
  return save;
}

// The invitation box of an own shared space.
function invitePart(space) {
  const email = makeEl('input');
  email.id = 'd-email';
  email.dataset.submit = 'd-invite';
  email.type = 'email';
  email.placeholder = INVITE_EMAIL_PLACEHOLDER;
  const send = makeButton('Enviar convite', 'btn ghost sm full', async () => {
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
  send.id = 'd-invite';
  return [labelFor('d-email', 'Convidar pessoa (e-mail)'), email, send];
}

// "Revisar": the preview of the first run, written into the preview line.
function reviewButton(space, line) {
  const text = 'Revisar (prévia do que vai acontecer)';
  const review = makeButton(text, 'btn ghost sm full', async () => {
    if (isBusy(review)) return;
    review.textContent = 'calculando…';
    setBusy(review, true);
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
    review.textContent = text;
    setBusy(review, false);
  });
  return review;
}

// A configured space's preview line and the buttons of its state: a held run to confirm,
// a running space to pause, or a paused one to review and activate.
function runPart(space) {
  const line = makeEl('p', 'muted small preview');
  line.setAttribute('role', 'status');
  const action = (text, className, command) =>
    makeButton(text, className, closingAction(command, space.id));
  if (space.pending) {
    // A new baseline deletes nothing: it sends and brings what is only on one side.
    const rebaseline = space.pending.first === true;
    line.textContent = (rebaseline ? '⚠ ' : '⚠ vai apagar - ') + holdSummary(space.pending);
    line.style.color = STATUS_AMBER;
    const confirmBtn = makeButton(
      rebaseline
        ? 'Confirmar nova linha de base (não apaga nada)'
        : 'Confirmar e sincronizar (vai apagar)',
      'btn sm full',
      confirmAction(space.id),
    );
    confirmBtn.style.background = STATUS_AMBER;
    confirmBtn.id = 'd-confirm';
    line.id = 'd-held';
    line.tabIndex = -1;
    const pause = action('Pausar', 'btn ghost sm full', 'space_pause');
    pause.id = 'd-held-pause';
    return [line, confirmBtn, pause];
  }
  if (space.activated === true) {
    return [line, action('Pausar sync', 'btn ghost sm full', 'space_pause')];
  }
  return [
    line,
    reviewButton(space, line),
    action('Ativar e sincronizar', 'btn sm full', 'space_activate'),
  ];
}

// Deleting an own space, or leaving another's, after a confirmation.
function dangerButton(space, owned) {
  const danger = makeButton(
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
  return danger;
}

// "Fechar" at the left end of the action row.
function closeRow() {
  const act = makeEl('div', 'wact');
  act.append(makeButton('Fechar', 'btn ghost sm', closeModal), makeEl('span'));
  return act;
}

// A space the service no longer lists: what is left of it here, and the way to forget it
// (its files stay where they are).
function removedDialog(space) {
  const where =
    typeof space.local_path === 'string' && space.local_path !== '' ? space.local_path : '';
  const forget = makeButton('Esquecer neste computador', 'btn sm full', () =>
    closingChange(() =>
      invoke('set_space_path', { id: space.id, local: '', connectionId: '', subpath: '' }),
    ),
  );
  return [
    makeEl('h2', '', space.name ?? ''),
    makeEl(
      'p',
      'q',
      'Este espaço não existe mais no serviço (foi apagado, ou você saiu dele em outro computador).',
    ),
    makeEl(
      'p',
      'muted small',
      where ? `Seus arquivos continuam em ${where}.` : 'Nada foi apagado.',
    ),
    forget,
    closeRow(),
  ];
}

// The dialog, part by part, into the overlay's box; for a space not on R2 it opens once the
// list of connections has been read.
export async function openSpaceDialog(space) {
  if (space.removed === true) {
    byId('wiz').replaceChildren(...removedDialog(space));
    openModal();
    return;
  }
  const owned = isOwnSpace(space);
  const folder = folderPart(space);
  const destination = space.backend_kind !== 'r2' ? await destinationPart(space) : null;
  // A configured space's run (its held preview, its activation, its pause) is what the person
  // opens the dialog for: it comes first, under the heading, so that it is in sight in a low
  // window and reached by Tab before "Salvar", which only stores the settings below it and
  // closes the dialog with the space as it was (paused stays paused).
  const run = space.configured === true ? runPart(space) : [];
  byId('wiz').replaceChildren(
    ...headingPart(space),
    ...run,
    ...folder.nodes,
    ...(destination ? destination.nodes : []),
    saveButton(space, folder.local, destination),
    ...(space.kind === 'compartilhado' && owned ? invitePart(space) : []),
    dangerButton(space, owned),
    closeRow(),
  );
  const wiz = byId('wiz');
  delete wiz.dataset.submit;
  if (run.length === 0) {
    openModal();
    return;
  }
  // The dialog opens on its run: a held run's preview line (read first, then its
  // confirmation), else the run's first button.
  openModal({ focus: false });
  const first = space.pending ? byId('d-held') : run.find((el) => el.tagName === 'BUTTON');
  first.focus({ preventScroll: true });
  run[run.length - 1].scrollIntoView({ block: 'nearest' });
  first.scrollIntoView({ block: 'nearest' });
}
