// The page says what it knows, and only that, with the real commands, engine, rclone and
// service: a round that kept conflict copies shows on the space's card; with the service
// stopped the invitation the wizard could not send, the invitations and the devices say
// why, in Portuguese; with the program gone the status bar and the spaces say so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { writeFile, utimes } from 'node:fs/promises';
import path from 'node:path';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { registerAccount } from './support/control.mjs';
import { pairedDevice, makeTree, eventually, cardNamed, SYNC_WAIT_MS } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const AMBER = 'rgb(224, 168, 60)';

let rig;
let dev;
let local;
let nas;
let compras; // the wizard's space's folder
let connectionId;
before(async () => {
  if (skip) return;
  rig = await startRig();
  const account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  dev = await pairedDevice(rig, account, 'PC da Ana');
  nas = await makeTree({}, 'tovara-web-nas-');
  local = await makeTree({ 'nota.txt': 'primeira' }, 'tovara-web-local-');
  const made = await dev.host.invoke('add_connection', {
    kind: 'nas',
    label: 'NAS da casa',
    token: '',
    nasRoot: nas.root,
  });
  connectionId = made.id;
});
after(async () => {
  await rig?.close();
  await local?.remove();
  await nas?.remove();
  await compras?.remove();
});

const text = (page, id) => page.textContent('#' + id);

test('a round that kept conflict copies says so on the card', { skip }, async () => {
  const { page, host } = dev;
  const { id } = await host.invoke('create_space', {
    name: 'Contas',
    kind: 'pessoal',
    folders: [],
    backendKind: 'nas',
    encrypted: false,
    gdriveFolderId: '',
  });
  await host.invoke('set_space_path', { id, local: local.root, connectionId, subpath: 'Contas' });
  await host.invoke('space_activate', { id });
  const onNas = path.join(nas.root, 'Contas', 'nota.txt');
  await eventually(() => existsSync(onNas), 'the file on the NAS', SYNC_WAIT_MS);
  await eventually(async () => (await cardNamed(page, 'Contas'))?.status === 'ativo (em dia)', 'idle', SYNC_WAIT_MS);

  // Both sides change the same file before the next round.
  const later = new Date(Date.now() + 5000);
  await writeFile(path.join(local.root, 'nota.txt'), 'mudada aqui');
  await writeFile(onNas, 'mudada no NAS, outra');
  await utimes(onNas, later, later);
  await page.click('#sync-now');
  const card = await eventually(
    async () => {
      const c = await cardNamed(page, 'Contas');
      return c && c.status.startsWith('⚠ 1 conflito') && c;
    },
    'the card telling of the conflict',
    SYNC_WAIT_MS,
  );
  assert.equal(card.dot, AMBER);
  // The card and the status bar name the file and its copies, never rclone's log line.
  assert.equal(card.status, '⚠ 1 conflito: nota.txt');
  const kept = 'nota.txt — versões mantidas: nota.txt.conflict1, nota.txt.conflict2';
  const lines = await page.$$eval('#conflicts li', (l) => l.map((li) => li.textContent));
  assert.deepEqual(lines, ['Contas: ' + kept]);
  const title = await page.$eval('#grid .space .meta > span', (s) => s.title);
  assert.equal(title, kept);
});

test('with the service and then the program gone, the page says so where the person looks', { skip }, async () => {
  const { page, host } = dev;
  const service = rig.control.url;
  const noService = (route) => `rede ${route}: sem conexão com o serviço em ${service}`;
  // The service stops as the wizard's invitation goes out: the space is made, the
  // invitation is not sent, and the wizard says so.
  const forward = host.forward.bind(host);
  host.forward = async (body) => {
    if (JSON.parse(body).cmd === 'invite_to_space') await rig.control.stop();
    return forward(body);
  };
  await page.click('#new-sync');
  await page.click('[data-who=invite]');
  await page.click('#wiz .opt:has(b:text-is("NAS da casa"))');
  await page.fill('#w-email', 'bia@exemplo.com');
  await page.fill('#w-name', 'Compras');
  await page.click('#w-next');
  // A folder of its own: two spaces never share one.
  compras = await makeTree({}, 'tovara-web-compras-');
  await page.fill('#w-local', compras.root);
  await page.click('#w-next');
  await page.waitForSelector('#w-fols');
  await page.click('#w-finish');
  await page.waitForFunction(() => document.getElementById('w-msg').textContent !== '');
  assert.equal(
    await text(page, 'w-msg'),
    'espaço criado, mas o convite não foi enviado: ' + noService('POST /spaces/invite'),
  );
  assert.ok(await page.$('#modal.on'), 'the wizard stays open');
  await page.keyboard.press('Escape');

  // The invitations: not "none pending", since that is not known; the status bar says so.
  await page.click('.nav[data-nav=invites]');
  await page.waitForFunction(() => /carregar/.test(document.getElementById('inv-list').textContent));
  assert.match(
    await text(page, 'inv-list'),
    /^não foi possível carregar os convites: rede GET \S+: sem conexão com o serviço em /,
  );
  assert.ok(!(await text(page, 'inv-list')).includes(service + '/'), 'the service named without a path');
  assert.equal(await page.$('#inv-badge:not(.hidden)'), null);
  await page.click('.nav[data-nav=devices]');
  await page.waitForFunction(() => /erro/.test(document.getElementById('dev-list').textContent));
  assert.equal(await text(page, 'dev-list'), 'erro: ' + noService('GET /devices'));
  await page.click('.nav[data-nav=spaces]');
  await page.waitForFunction(() => !document.getElementById('service').classList.contains('hidden'));
  assert.match(await text(page, 'service'), /^⚠ serviço inacessível: rede GET \S+: sem conexão com o serviço em /);
  const shown = await page.textContent('#app');
  for (const english of ["Couldn't", 'Failed to connect', 'error sending'])
    assert.ok(!shown.includes(english), english);

  // The program's command layer gone: the status bar and the spaces view say it.
  await host.stop();
  await page.waitForFunction(
    () => /^sem resposta do programa: /.test(document.getElementById('state').textContent),
    null,
    {
      timeout: 10000,
    },
  );
  assert.equal(await page.getAttribute('#state', 'class'), 'failed');
  // Its text is cut at two lines; the keyboard opens it whole too.
  await page.focus('#state');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#state', 'aria-expanded'), 'true');
  assert.equal(await page.getAttribute('#state', 'class'), 'failed whole');
  assert.equal(await text(page, 'last'), '');
  assert.equal(await page.getAttribute('#grid', 'class'), 'grid stale', 'the cards shown as no longer confirmed');
  await page.click('#sync-now');
  await page.waitForFunction(() => document.getElementById('sync-msg').textContent !== '');
  assert.match(await text(page, 'sync-msg'), /^não foi possível sincronizar: /);
  await page.click('.nav[data-nav=spaces]');
  await page.waitForFunction(() => document.getElementById('spaces-msg').textContent !== '');
  assert.match(await text(page, 'spaces-msg'), /^não foi possível carregar os espaços: /);
  assert.ok(await cardNamed(page, 'Contas'), 'the cards drawn before stay');
});
