// The new-space wizard: five steps in the overlay, from whom the space is for to which
// top-level folders it keeps in sync.
import { invoke, errorText } from './ipc.js';
import { actsAsButton, byId, makeEl, kindIcon, connectionDetail, isBusy, setBusy } from './dom.js';
import { changingSpaces, connectionList, setConnectionList } from './state.js';
import { reloadView, showView } from './nav.js';
import { boxChanged, closeModal, modalOpen, openModal } from './modal.js';
import {
  rootChoice,
  INVITE_EMAIL_PLACEHOLDER,
  CONNECTION_ROOT,
  ROOT_CHOICE_TEXT,
} from './space_fields.js';

export const WIZARD_STEPS = 5;

// Where a new space's working folder would usually go, shown as a hint only.
export const LOCAL_FOLDER_HINT = '~/Sync/';

// The native side stores a space's folder inside its connection by these rules; the wizard
// checks them on step 4 too, before the space exists, so that a space is never created for
// settings that would then be refused.
export const SUBFOLDER_OUTSIDE =
  'a pasta dentro da conexão fica dentro dela: nomes separados por "/", sem "." nem ".."';
export const SUBFOLDER_CONTROL = 'a pasta dentro da conexão tem um caractere de controle';
export const CHOOSE_SUBFOLDER = `escolha a pasta dentro da conexão ou marque "${ROOT_CHOICE_TEXT}"`;

// Why a folder inside a connection cannot be stored, or '' when it can.
export function subfolderProblem(text, onNas) {
  if (/[\u0000-\u001f\u007f-\u009f]/.test(text)) return SUBFOLDER_CONTROL;
  const inner = text.replace(/^\/+/, '').replace(/\/+$/, '');
  if (inner === '') return onNas && text === '' ? CHOOSE_SUBFOLDER : '';
  return inner.split('/').some((n) => n === '' || n === '.' || n === '..') ? SUBFOLDER_OUTSIDE : '';
}

export const wizardState = {};

function resetWizardState() {
  Object.assign(wizardState, {
    kind: 'pessoal',
    backend: '',
    connectionId: '',
    encrypted: true,
    name: '',
    email: '',
    local: '',
    subpath: '',
    gdriveFolderId: '',
    folders: new Set(),
  });
}
resetWizardState();

// Counts the rendered screens, so that a folder list that arrives after its step-4 screen
// was replaced is dropped.
let screenSerial = 0;

// The space this run of the wizard has created: pressing "✓ Criar espaço" again after a
// failure of the folder's settings stores them for it instead of creating a second space.
let createdSpace = null;

export function stepBar(step) {
  const bar = makeEl('div', 'steps');
  bar.setAttribute('role', 'img');
  bar.setAttribute('aria-label', `passo ${step} de ${WIZARD_STEPS}`);
  for (let i = 0; i < WIZARD_STEPS; i++) bar.append(makeEl('div', i < step ? 'stp on' : 'stp'));
  return bar;
}

function btn(text, className, id, onClick) {
  const b = makeEl('button', className, text);
  b.type = 'button';
  if (id) b.id = id;
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

// The control that takes the person on from a step that asks nothing: the step opens on it.
function main(button) {
  button.dataset.main = '';
  return button;
}

function tile(icon, title, second) {
  const t = actsAsButton(makeEl('div', 'opt'));
  const text = makeEl('div');
  text.append(makeEl('b', '', title), makeEl('small', '', second));
  const emoji = makeEl('div', 'emoji', icon);
  emoji.setAttribute('aria-hidden', 'true');
  t.append(emoji, text);
  return t;
}

function field(id, placeholder, value) {
  const input = makeEl('input');
  input.id = id;
  input.placeholder = placeholder;
  input.value = value;
  return input;
}

function labelFor(id, text) {
  const label = makeEl('label', '', text);
  label.htmlFor = id;
  return label;
}

function actions(...buttons) {
  const row = makeEl('div', 'wact');
  row.append(...buttons);
  return row;
}

function isSharedDrive() {
  return wizardState.backend === 'gdrive' && wizardState.kind === 'compartilhado';
}

function stepWho() {
  const nodes = [
    makeEl('h2', '', 'Sincronizar com quem?'),
    makeEl('p', 'q', 'Escolha o alcance deste espaço.'),
  ];
  const choices = [
    ['self', '👤', 'Comigo mesmo', 'entre os meus dispositivos', 'pessoal'],
    [
      'invite',
      '🤝',
      'Convidar alguém',
      'compartilhar com outra pessoa (por e-mail)',
      'compartilhado',
    ],
  ];
  for (const [who, icon, title, second, kind] of choices) {
    const t = tile(icon, title, second);
    t.dataset.who = who;
    t.addEventListener('click', () => {
      wizardState.kind = kind;
      renderWizardStep(2);
    });
    nodes.push(t);
  }
  // The wizard has no step before this one: it is left here, or by Escape on any step.
  nodes.push(actions(btn('Cancelar', 'btn ghost sm', 'w-cancel', closeModal), makeEl('span')));
  return nodes;
}

function stepConnection() {
  const nodes = [
    makeEl('h2', '', 'Onde os arquivos ficam?'),
    makeEl('p', 'q', 'Escolha uma conexão (Google Drive ou NAS).'),
  ];
  const list = connectionList || [];
  if (list.length === 0) {
    nodes.push(makeEl('p', 'muted', 'Você ainda não tem conexões. Crie uma em “Conexões”.'));
  }
  for (const c of list) {
    const icon = kindIcon(c.kind, '📦');
    const t = tile(icon, c.label ?? '', connectionDetail(c));
    t.dataset.id = c.id ?? '';
    t.dataset.kind = c.kind ?? '';
    t.addEventListener('click', () => {
      wizardState.connectionId = c.id ?? '';
      wizardState.backend = c.kind ?? '';
      wizardState.encrypted = c.kind !== 'nas';
      renderWizardStep(3);
    });
    nodes.push(t);
  }
  const toConnections = btn('Ir para Conexões', 'btn ghost sm', 'w-toconn', () => {
    closeModal();
    showView('connections');
  });
  // Without a connection to choose, the way on is to make one.
  if (list.length === 0) main(toConnections);
  nodes.push(
    actions(
      btn('Voltar', 'btn ghost sm', 'w-back', () => renderWizardStep(1)),
      toConnections,
    ),
  );
  return nodes;
}

function stepName() {
  const shared = wizardState.kind === 'compartilhado';
  const nodes = [
    makeEl('h2', '', 'Nome do espaço'),
    makeEl('p', 'q', shared ? 'Um espaço compartilhado.' : 'Um espaço entre os seus dispositivos.'),
  ];
  let email = null;
  if (shared) {
    nodes.push(labelFor('w-email', 'Convidar (e-mail) - opcional'));
    email = field('w-email', INVITE_EMAIL_PLACEHOLDER, '');
    email.type = 'email';
    nodes.push(email);
  }
  nodes.push(labelFor('w-name', 'Nome'));
  const name = field('w-name', 'ex.: Projetos, Fotos, Cervejaria', wizardState.name);
  nodes.push(name);
  nodes.push(
    actions(
      btn('Voltar', 'btn ghost sm', 'w-back', () => renderWizardStep(2)),
      btn('Próximo', 'btn sm', 'w-next', () => {
        wizardState.name = name.value.trim();
        if (email) wizardState.email = email.value.trim();
        if (wizardState.name !== '') renderWizardStep(4);
      }),
    ),
  );
  return nodes;
}

function stepComputer() {
  const s = wizardState;
  const nodes = [
    makeEl('h2', '', 'Onde fica neste PC?'),
    makeEl('p', 'q', 'A pasta de trabalho é só deste dispositivo.'),
  ];

  nodes.push(labelFor('w-local', 'Pasta de trabalho'));
  const pick = makeEl('div', 'pathpick');
  const local = field('w-local', LOCAL_FOLDER_HINT + s.name, s.local);
  pick.append(
    local,
    btn('Procurar…', 'btn ghost sm', 'w-blocal', async () => {
      try {
        const path = await invoke('pick_folder', { folder: local.value.trim() });
        if (typeof path === 'string') local.value = path;
      } catch (e) {
        console.error('pick_folder:', e);
      }
    }),
  );
  nodes.push(pick);

  nodes.push(labelFor('w-subpath', 'Pasta dentro da conexão (destino)'));
  // A NAS space may live in the connection's root, but only when that is chosen here: the
  // field emptied by mistake would put the space's files among everything else there.
  const rootChosen = s.subpath === CONNECTION_ROOT;
  const subpath = field('w-subpath', s.name, s.subpath !== '' && !rootChosen ? s.subpath : s.name);
  nodes.push(subpath);
  const root = s.backend === 'nas' ? rootChoice(rootChosen, subpath, 'w-root') : null;
  if (root) nodes.push(root.label);

  let gfid = null;
  if (isSharedDrive()) {
    nodes.push(labelFor('w-gfid', 'ID da pasta compartilhada no Drive (do dono)'));
    gfid = field('w-gfid', 'cole o ID da pasta do Google Drive', '');
    nodes.push(gfid);
    nodes.push(
      makeEl(
        'div',
        'pill',
        '💡 crie uma pasta no SEU Drive, compartilhe com os convidados (Drive web) e cole aqui o ID (da URL da pasta)',
      ),
    );
  }

  const encLabel = makeEl('label', 'check');
  const enc = makeEl('input');
  enc.type = 'checkbox';
  enc.id = 'w-enc';
  enc.checked = s.encrypted;
  encLabel.append(
    enc,
    document.createTextNode(
      s.backend === 'nas'
        ? 'cifrar no NAS (ilegível fora do app)'
        : 'cifrar no Drive (privado; Google não lê)',
    ),
  );
  nodes.push(encLabel);
  const msg = makeEl('p', 'msg');
  msg.id = 'w-msg';
  msg.setAttribute('role', 'status');
  nodes.push(msg);

  const next = btn('Próximo', 'btn sm', 'w-next', async () => {
    if (isBusy(next)) return;
    s.local = local.value.trim();
    s.subpath = root && root.box.checked ? CONNECTION_ROOT : subpath.value.trim();
    s.encrypted = enc.checked;
    // A Drive folder id belongs to a shared Drive space only: one confirmed earlier for
    // such a space is not sent for a personal or NAS space.
    s.gdriveFolderId = gfid ? gfid.value.trim() : '';
    pathStored = false;
    msg.textContent = '';
    if (s.local === '') return;
    const problem = subfolderProblem(s.subpath, s.backend === 'nas');
    if (problem) {
      msg.textContent = problem;
      return;
    }
    // The folder here is judged by the native side, as the space's settings will be: a
    // path that is neither absolute nor under "~" is refused with the way to write it.
    const serial = screenSerial;
    setBusy(next, true);
    let names;
    try {
      names = await invoke('list_subfolders', { path: s.local });
    } catch (e) {
      if (serial !== screenSerial) return;
      setBusy(next, false);
      msg.textContent = errorText(e);
      return;
    }
    if (serial === screenSerial) renderWizardStep(5, names);
  });
  nodes.push(
    actions(
      btn('Voltar', 'btn ghost sm', 'w-back', () => renderWizardStep(3)),
      next,
    ),
  );
  return nodes;
}

function folderRow(name) {
  const row = actsAsButton(makeEl('div', 'fol'), 'checkbox');
  const chk = makeEl('span', 'chk');
  chk.setAttribute('aria-hidden', 'true');
  row.append(chk, makeEl('span', '', '📁 ' + name));
  const draw = () => {
    const on = wizardState.folders.has(name);
    row.classList.toggle('sel', on);
    row.setAttribute('aria-checked', String(on));
    chk.textContent = on ? '✓' : '';
  };
  row.addEventListener('click', () => {
    if (wizardState.folders.has(name)) wizardState.folders.delete(name);
    else wizardState.folders.add(name);
    draw();
  });
  draw();
  return row;
}

// The folder's sub-folders were read when step 4 was confirmed: that reading is also the
// check that the folder is one the native side takes, so step 5 shows its rows at once.
function stepFolders(names) {
  const shared = wizardState.kind === 'compartilhado';
  const nodes = [
    makeEl('h2', '', 'Quais pastas?'),
    makeEl(
      'p',
      'q',
      'Vazio = sincroniza tudo (100%, só fora .git e .secrets). ' +
        (shared ? 'Compartilhado: respeita o .gitignore da pasta.' : ''),
    ),
  ];
  const box = makeEl('div', 'folders');
  box.id = 'w-fols';
  nodes.push(box);
  nodes.push(
    actions(
      btn('Voltar', 'btn ghost sm', 'w-back', () => renderWizardStep(4)),
      main(btn('✓ Criar espaço', 'btn', 'w-finish', finishWizard)),
    ),
  );
  const msg = makeEl('p', 'msg');
  msg.id = 'w-msg';
  msg.setAttribute('role', 'status');
  nodes.push(msg);

  const offered = Array.isArray(names) ? names : [];
  // Folders chosen on an earlier visit stay chosen when this folder still offers them;
  // the others are no longer among the choices and are dropped.
  for (const held of [...wizardState.folders]) {
    if (!offered.includes(held)) wizardState.folders.delete(held);
  }
  if (offered.length === 0) {
    box.append(makeEl('div', 'muted small', '(sem subpastas - sincroniza a pasta inteira)'));
  }
  for (const name of offered) box.append(folderRow(name));
  return nodes;
}

// `data`: what the step shows that an earlier one read (step 5: the folder's sub-folders).
export function renderWizardStep(step, data) {
  screenSerial += 1;
  const build = [null, stepWho, stepConnection, stepName, stepComputer, stepFolders][step];
  const wiz = byId('wiz');
  wiz.replaceChildren(stepBar(step), ...build(data));
  // Enter in a step's field is its "Próximo".
  if (step === 3 || step === 4) wiz.dataset.submit = 'w-next';
  else delete wiz.dataset.submit;
  // A step starts at its top, not where the one before was scrolled to, with the focus
  // on its first field.
  wiz.scrollTop = 0;
  if (modalOpen()) boxChanged();
}

export const INVITE_NOT_SENT = 'espaço criado, mas o convite não foi enviado';

// The space's folder settings stored on this device: pressing "✓ Criar espaço" again
// after a failed invitation only sends the invitation again.
let pathStored = false;

export async function finishWizard() {
  const s = wizardState;
  const finish = byId('w-finish');
  const msg = byId('w-msg');
  // One press creates one space: the button waits for the answer.
  if (finish && isBusy(finish)) return;
  if (finish) setBusy(finish, true);
  if (msg) msg.textContent = '';
  let failed = null;
  let inviteProblem = null;
  // The grid takes the new space in one change: the status poll draws no space half made
  // (created, its folder not stored yet), and the wizard closes on the list drawn after.
  await changingSpaces(async () => {
    let created = createdSpace;
    try {
      if (!created)
        created = await invoke('create_space', {
          name: s.name,
          kind: s.kind,
          folders: [...s.folders],
          backendKind: s.backend,
          encrypted: s.encrypted,
          gdriveFolderId: s.gdriveFolderId,
        });
      createdSpace = created;
      if (!pathStored) {
        await invoke('set_space_path', {
          id: created.id,
          local: s.local,
          connectionId: s.connectionId,
          subpath: s.subpath,
        });
        pathStored = true;
      }
    } catch (e) {
      failed = e;
      return;
    }
    if (s.kind === 'compartilhado' && s.email.includes('@')) {
      try {
        const reply = await invoke('invite_to_space', {
          id: created.id,
          email: s.email.toLowerCase(),
        });
        if (reply && reply.has_account === false && reply.account_invite_code) {
          alert(
            'Convidado sem conta no Tovara.\n\n' +
              `Código de cadastro: ${reply.account_invite_code}\n\n` +
              'Envie à pessoa para ela criar a conta.',
          );
        }
      } catch (e) {
        console.error('invite_to_space:', e);
        inviteProblem = e;
      }
    }
    await reloadView('spaces');
  });
  if (failed !== null) {
    if (finish) setBusy(finish, false);
    alert(`erro ao criar: ${errorText(failed)}`);
    return;
  }
  if (inviteProblem !== null) {
    // The space exists: the person reads why the invitation did not go, where they sent
    // it, and can send it again from here or later from the space's dialog.
    if (finish) setBusy(finish, false);
    if (msg) {
      msg.textContent = `${INVITE_NOT_SENT}: ${errorText(inviteProblem)}`;
      msg.scrollIntoView({ block: 'nearest' });
    }
    return;
  }
  closeModal();
}

export async function openWizard() {
  resetWizardState();
  createdSpace = null;
  pathStored = false;
  try {
    setConnectionList(await invoke('list_connections', {}));
  } catch (e) {
    console.error('list_connections:', e);
  }
  renderWizardStep(1);
  openModal();
}

export function clearWizard() {
  resetWizardState();
  createdSpace = null;
  pathStored = false;
}
