// A shared NAS space between two accounts, each on a device of its own: the owner shares it
// in the wizard, the invited account accepts it on the invitations view and chooses its
// folder, the owner invites a person without an account, the member leaves, the owner
// removes it. Everything through the real commands, engines and control service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { pairOutside, registerAccount, signupCode } from './support/control.mjs';
import {
  pairedDevice,
  makeTree,
  eventually,
  openCard,
  clickIn,
  cardNamed,
  cards,
  namesOf,
  WAIT_MS,
} from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const ANA = 'ana@exemplo.com';
const BIA = 'bia@exemplo.com';

let rig;
let ana;
let bia;
let anaAccount;
let biaAccount;
let trees = [];
let nas;
before(async () => {
  if (skip) return;
  rig = await startRig();
  anaAccount = await registerAccount(rig.control, ANA, 'senha-da-ana-1');
  const outside = await pairOutside(rig.control, anaAccount);
  const code = await signupCode(rig.control, outside.device_token, BIA);
  biaAccount = await registerAccount(rig.control, BIA, 'senha-da-bia-1', code);
  nas = await makeTree({}, 'tovara-web-nas-');
  trees.push(nas);
  ana = await pairedDevice(rig, anaAccount, 'PC da Ana');
  bia = await pairedDevice(rig, biaAccount, 'PC da Bia');
  for (const dev of [ana, bia]) {
    await dev.host.invoke('add_connection', { kind: 'nas', label: 'NAS comum', token: '', nasRoot: nas.root });
  }
});
after(async () => {
  await rig?.close();
  for (const t of trees) await t.remove();
});

async function folder(files = { 'docs/a.txt': 'a' }) {
  const t = await makeTree(files, 'tovara-web-local-');
  trees.push(t);
  return t.root;
}

const modalOpen = (page) => page.$eval('#modal', (m) => m.classList.contains('on'));
const waitClosed = (page) =>
  page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'), null, { timeout: WAIT_MS });
const buttons = (page) => page.$$eval('#wiz button', (l) => l.map((b) => b.textContent));
const inviteRows = (page) =>
  page.$$eval('#inv-list > *', (els) =>
    els.map((el) =>
      el.classList.contains('row')
        ? {
            cls: el.className,
            av: el.querySelector('.av').textContent + '|' + el.querySelector('.av').title,
            lines: [el.querySelector('b').textContent, el.querySelector('.who .muted').textContent],
            button: el.querySelector('button').textContent,
          }
        : el.textContent,
    ),
  );

test('shared in the wizard, accepted on the invitations view, its folder chosen in the dialog', { skip }, async () => {
  const anaLocal = await folder();
  await ana.page.click('#new-sync');
  await ana.page.click('[data-who=invite]');
  await ana.page.click('#wiz .opt:has(b:text-is("NAS comum"))');
  await ana.page.fill('#w-email', ' Bia@Exemplo.com ');
  await ana.page.fill('#w-name', 'Equipe');
  await ana.page.click('#w-next');
  await ana.page.fill('#w-local', anaLocal);
  await ana.page.click('#w-next');
  await ana.page.waitForSelector('#w-fols .fol');
  await ana.page.click('#w-finish');
  await waitClosed(ana.page);
  const id = ana.calls.find((c) => c.cmd === 'create_space').args;
  assert.deepEqual(id, {
    name: 'Equipe',
    kind: 'compartilhado',
    folders: [],
    backendKind: 'nas',
    encrypted: false,
    gdriveFolderId: '',
  });
  const spaceId = ana.calls.find((c) => c.cmd === 'set_space_path').args.id;
  assert.deepEqual(ana.calls.find((c) => c.cmd === 'invite_to_space').args, { id: spaceId, email: BIA });
  // Bia has an account: no sign-up code to pass on.
  assert.deepEqual(ana.page.dialogs, []);
  const anaCard = await eventually(() => cardNamed(ana.page, 'Equipe'), "the owner's card");
  assert.equal(anaCard.kindClass, 'kind comp');

  // Bia: the counter on "Convites", the invitation, and accepting it.
  await bia.page.click('[data-nav=invites]');
  await bia.page.waitForSelector('#inv-list .row');
  assert.equal(await bia.page.textContent('#inv-badge'), '1');
  assert.equal(await bia.page.$eval('#inv-badge', (b) => b.classList.contains('hidden')), false);
  assert.deepEqual(await inviteRows(bia.page), [
    {
      cls: 'row inv',
      av: `A|${ANA}`,
      lines: ['Equipe', `${ANA} · compartilhado`],
      button: 'Aceitar e escolher pasta',
    },
  ]);
  await bia.page.click('#inv-list button');
  await bia.page.waitForSelector('#modal.on');
  assert.equal(await bia.page.isVisible('#view-spaces'), true);
  // The dialog of the space as listed after accepting: its backend, members and owner known.
  assert.equal(await bia.page.textContent('#wiz h2'), 'Equipe');
  const lines = await bia.page.$$eval('#wiz > p', (l) => l.map((p) => p.textContent));
  assert.equal(lines[1], 'destino: 🗄 NAS');
  assert.match(lines[0], /^compartilhado · /);
  assert.ok(lines[0].includes(ANA) && lines[0].includes(BIA), lines[0]);
  assert.deepEqual(await bia.page.$$eval('#wiz select option', (l) => l.map((o) => o.textContent)), ['🗄 NAS comum']);
  assert.deepEqual(await buttons(bia.page), ['Procurar…', 'Salvar', 'Sair do espaço', 'Fechar']);
  const biaLocal = await folder({});
  await bia.page.fill('#wiz .pathpick input', biaLocal);
  await clickIn(bia.page, '#wiz', 'Salvar');
  await waitClosed(bia.page);
  const biaCard = await eventually(async () => {
    const c = await cardNamed(bia.page, 'Equipe');
    return c && c.path === '📁 ' + biaLocal && c;
  }, "the member's card with its folder");
  assert.equal(biaCard.status, 'pausado - revisar e ativar');
  assert.equal(await bia.page.$eval('#inv-badge', (b) => b.classList.contains('hidden')), true);
  await bia.page.click('[data-nav=invites]');
  await bia.page.waitForFunction(() => document.getElementById('inv-list').textContent === 'Nenhum convite pendente.');

  // The owner's dialog: the invitation box and removal.
  await openCard(ana.page, 'Equipe');
  assert.deepEqual(await buttons(ana.page), [
    'Revisar (prévia do que vai acontecer)',
    'Ativar e sincronizar',
    'Procurar…',
    'Salvar',
    'Enviar convite',
    'Remover espaço',
    'Fechar',
  ]);
  await clickIn(ana.page, '#wiz', 'Fechar');
});

test('the owner invites from the dialog: a person without an account gets a sign-up code', { skip }, async () => {
  await openCard(ana.page, 'Equipe');
  const email = ana.page.locator('#wiz input[type=email]');
  ana.calls.length = 0;
  // Without an at sign nothing is sent.
  await email.fill('carla');
  await clickIn(ana.page, '#wiz', 'Enviar convite');
  await ana.page.evaluate(() => null);
  assert.deepEqual(namesOf(ana.calls), []);
  await email.fill('  Carla@Exemplo.com ');
  ana.page.dialogs.length = 0;
  await clickIn(ana.page, '#wiz', 'Enviar convite');
  await ana.page.waitForSelector('#wiz button:text-is("convite enviado ✓")');
  assert.equal(ana.calls.find((c) => c.cmd === 'invite_to_space').args.email, 'carla@exemplo.com');
  assert.equal(await email.inputValue(), '');
  const alert = await eventually(() => ana.page.dialogs.find((d) => d.type === 'alert'), 'the sign-up code');
  assert.match(
    alert.message,
    /^Essa pessoa ainda não tem conta no Tovara\.\n\nCódigo de cadastro: \S+\n\nPeça pra ela usar este código ao criar a conta \(ela também precisa aceitar o espaço depois\)\.$/,
  );
  assert.equal(await modalOpen(ana.page), true);
  await clickIn(ana.page, '#wiz', 'Fechar');
});

test("invitations show the service's texts as text", { skip }, async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const made = await ana.host.invoke('create_space', {
    name: evil,
    kind: 'compartilhado',
    folders: [],
    backendKind: 'nas',
    encrypted: false,
    gdriveFolderId: '',
  });
  await ana.host.invoke('invite_to_space', { id: made.id, email: BIA });
  await bia.page.click('[data-nav=invites]');
  await bia.page.waitForFunction(() => document.querySelectorAll('#inv-list .row').length === 1);
  const [row] = await inviteRows(bia.page);
  assert.equal(row.lines[0], evil);
  assert.equal(await bia.page.$$eval('#inv-list img', (l) => l.length), 0);
  assert.equal(await bia.page.evaluate(() => window.__pwned), undefined);
  await ana.host.invoke('delete_space', { id: made.id });
});

test('the member leaves and the owner removes; Cancel calls nothing', { skip }, async () => {
  const cases = [
    [bia, 'Sair do espaço', 'Sair de "Equipe"?', 'leave_space'],
    [ana, 'Remover espaço', 'Remover "Equipe"?', 'delete_space'],
  ];
  for (const [dev, button, question, command] of cases) {
    await dev.page.click('[data-nav=spaces]');
    await eventually(() => cardNamed(dev.page, 'Equipe'), 'the card');
    await openCard(dev.page, 'Equipe');
    dev.calls.length = 0;
    dev.page.dialogs.length = 0;
    dev.page.confirmAnswer = false;
    await clickIn(dev.page, '#wiz', button);
    await eventually(() => dev.page.dialogs.length === 1, 'the question');
    await dev.page.evaluate(() => null);
    assert.deepEqual(namesOf(dev.calls), [], `${button}, cancelled`);
    assert.equal(await modalOpen(dev.page), true);
    assert.equal(
      dev.page.dialogs[0].message,
      `${question}\n\nIsso NÃO apaga seus arquivos (nem locais nem no destino) - só desfaz o sync neste app.`,
    );

    dev.page.confirmAnswer = true;
    await clickIn(dev.page, '#wiz', button);
    await waitClosed(dev.page);
    assert.equal(namesOf(dev.calls)[0], command);
    await eventually(
      async () => !(await cards(dev.page)).some((c) => c.name === 'Equipe'),
      `${command}: the card gone`,
    );
  }
  // At the service: the space is gone for both.
  for (const dev of [ana, bia]) {
    const list = await dev.host.invoke('list_spaces');
    assert.deepEqual(
      list.filter((s) => s.name === 'Equipe'),
      [],
    );
  }
});
