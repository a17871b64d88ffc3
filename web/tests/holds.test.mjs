// What a space waits for, and the way out, as the page shows them with the real commands,
// engine and rclone: deletions to confirm, a remote found empty (a new baseline that deletes
// nothing), a space the service no longer lists, a computer the service no longer accepts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readdir, rm, unlink } from 'node:fs/promises';
import path from 'node:path';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { pairOutside, registerAccount } from './support/control.mjs';
import { pairedDevice, makeTree, eventually, cardNamed, SYNC_WAIT_MS } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const AMBER = 'rgb(224, 168, 60)';
const RED = 'rgb(240, 115, 106)';
const GREEN = 'rgb(86, 211, 100)';

let rig;
let account;
let dev;
let local;
let other;
let nas;
before(async () => {
  if (skip) return;
  rig = await startRig();
  account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  nas = await makeTree({}, 'tovara-web-nas-');
  local = await makeTree({ 'um.txt': '1', 'dois.txt': '2', 'tres.txt': '3', 'quatro.txt': '4' }, 'tovara-web-local-');
  other = await makeTree({ 'nota.txt': 'n' }, 'tovara-web-local-');
  dev = await pairedDevice(rig, account, 'PC da Ana');
  await dev.page.setViewportSize({ width: 760, height: 560 });
});
after(async () => {
  await rig?.close();
  await local?.remove();
  await other?.remove();
  await nas?.remove();
});

async function makeSpace(name, folder, subpath) {
  const { host } = dev;
  const conn = await host.invoke('add_connection', { kind: 'nas', label: 'NAS', token: '', nasRoot: nas.root });
  const made = await host.invoke('create_space', {
    name,
    kind: 'pessoal',
    folders: [],
    backendKind: 'nas',
    encrypted: false,
    gdriveFolderId: '',
  });
  await host.invoke('set_space_path', { id: made.id, local: folder, connectionId: conn.id, subpath });
  await host.invoke('space_activate', { id: made.id });
  return made;
}

// "Sincronizar agora", at most every few seconds.
let pressed = 0;
function pressNowAndThen(page) {
  if (Date.now() - pressed < 3000) return;
  pressed = Date.now();
  void page.click('#sync-now').catch(() => {});
}

const atNas = async (sub) => (await readdir(path.join(nas.root, sub))).sort();

async function cardUntil(page, name, what, check) {
  return eventually(
    async () => {
      const c = await cardNamed(page, name);
      return c && check(c) && c;
    },
    what,
    SYNC_WAIT_MS,
  );
}

// The dialog's held line and its confirmation, both in view when the dialog opens.
async function confirmInDialog(page, name, button) {
  await page.click(`#grid .space:has(h3:text-is("${name}"))`);
  const confirm = page.locator('#wiz button', { hasText: button });
  await confirm.waitFor();
  await confirm.click();
}

test('deletions wait for a confirmation, which lets them through', { skip }, async () => {
  const { page } = dev;
  const NAME = 'Fotos';
  await makeSpace(NAME, local.root, 'fotos');
  await cardUntil(page, NAME, 'the first run', (c) => c.status === 'ativo (em dia)');
  await eventually(async () => (await atNas('fotos')).length === 4, 'the files at the NAS', SYNC_WAIT_MS);

  for (const f of ['um.txt', 'dois.txt', 'tres.txt']) await unlink(path.join(local.root, f));
  await page.click('#sync-now');
  const held = await cardUntil(page, NAME, 'the card held', (c) => c.status.startsWith('⚠ confirmar'));
  assert.equal(held.status, '⚠ confirmar: arquivos apagados - envia 0 · baixa 0 · apaga 3');
  assert.equal(held.dot, AMBER);
  assert.equal((await atNas('fotos')).length, 4);

  await confirmInDialog(page, NAME, 'Confirmar e sincronizar (vai apagar)');
  const done = await cardUntil(page, NAME, 'the card in step', (c) => c.status === 'ativo (em dia)');
  assert.equal(done.dot, GREEN);
  await eventually(
    async () => (await atNas('fotos')).join() === 'quatro.txt',
    'the deletions at the NAS',
    SYNC_WAIT_MS,
  );

  // The NAS folder emptied behind the program: a new baseline that sends the file back.
  await rm(path.join(nas.root, 'fotos'), { recursive: true, force: true });
  await mkdir(path.join(nas.root, 'fotos'));
  await page.click('#sync-now');
  const empty = await cardUntil(page, NAME, 'the card held again', (c) => c.status.startsWith('⚠ confirmar'));
  assert.equal(
    empty.status,
    '⚠ confirmar: o destino está vazio: reenviar os arquivos deste computador - nova linha de base · envia 1 · baixa 0',
  );
  await confirmInDialog(page, NAME, 'Confirmar nova linha de base (não apaga nada)');
  await cardUntil(page, NAME, 'the card in step again', (c) => c.status === 'ativo (em dia)');
  assert.deepEqual(await atNas('fotos'), ['quatro.txt']);
  assert.deepEqual((await readdir(local.root)).sort(), ['quatro.txt']);
});

test('a space the service no longer lists is said, and forgotten here on request', { skip }, async () => {
  const { page, host } = dev;
  const NAME = 'Notas';
  const made = await makeSpace(NAME, other.root, 'notas');
  await cardUntil(page, NAME, 'the first run', (c) => c.status === 'ativo (em dia)');
  // Deleted from another computer of the account.
  const elsewhere = await pairOutside(rig.control, account);
  const r = await rig.control.post('/spaces/delete', { space_id: made.id }, elsewhere.device_token);
  assert.equal(r.body.ok, true, JSON.stringify(r.body));

  // A press during a round under way is that round's: pressed again until the card says it.
  const card = await cardUntil(page, NAME, 'the card removed', (c) => {
    if (c.status === '⚠ removido no serviço') return true;
    pressNowAndThen(page);
    return false;
  });
  assert.equal(card.dot, RED);
  assert.equal(card.path, '📁 ' + other.root, 'its folder here is still named');
  await eventually(
    async () => (await page.textContent('#state')).includes('espaço removido no serviço: ' + NAME),
    'the status bar',
  );
  await confirmInDialog(page, NAME, 'Esquecer neste computador');
  await eventually(async () => !(await cardNamed(page, NAME)), 'the card gone');
  assert.deepEqual(await readdir(other.root), ['nota.txt'], 'the files stay');
  assert.ok(!(await host.invoke('list_spaces')).some((s) => s.id === made.id));
});

test('a computer the service no longer accepts says so, and signs in again', { skip }, async () => {
  const { page, host } = dev;
  const devices = await host.invoke('list_devices');
  const elsewhere = await pairOutside(rig.control, account);
  const r = await rig.control.post('/devices/revoke', { device_id: devices.this_device }, elsewhere.device_token);
  assert.equal(r.body.ok, true, JSON.stringify(r.body));

  await eventually(
    async () => {
      if (await page.isVisible('#refused')) return true;
      await page.click('#sync-now');
      return false;
    },
    'the notice',
    SYNC_WAIT_MS,
  );
  assert.match(await page.textContent('#refused'), /não reconhece mais este computador/);
  await eventually(
    async () => (await page.textContent('#state')).includes('dispositivo não autorizado'),
    'the status bar',
  );
  await page.click('#pair-again');
  await eventually(async () => page.isVisible('#auth'), 'the sign-in card');
});
