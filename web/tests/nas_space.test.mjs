// A personal NAS space from the page alone: created in the wizard with two of its
// top-level folders, activated, synchronised by the engine with real rclone to a NAS
// folder, a deletion held for confirmation and let through, and paused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { readFile, rm, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { registerAccount } from './support/control.mjs';
import {
  pairedDevice,
  makeTree,
  slowRclone,
  eventually,
  watchCardStatus,
  openCard,
  clickIn,
  cardNamed,
  namesOf,
  SYNC_WAIT_MS,
} from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';

let rig;
let dev;
let local;
let nas;
let tools;
let second; // the second space's folder
before(async () => {
  if (skip) return;
  rig = await startRig();
  const account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  nas = await makeTree({}, 'tovara-web-nas-');
  tools = await makeTree({}, 'tovara-web-tools-');
  // A file of some megabytes over a slow link keeps the first run under way for a few polls.
  dev = await pairedDevice(rig, account, 'PC da Ana', { hostEnv: { TOVARA_RCLONE: await slowRclone(tools.root) } });
  local = await makeTree(
    {
      'a/big.bin': randomBytes(4 * 1024 * 1024),
      'a/one.txt': 'um',
      'a/deep/two.txt': 'dois',
      'b/three.txt': 'tres',
      'c/four.txt': 'quatro',
      '.git/HEAD': 'ref',
      'node_modules/x.js': 'x',
    },
    'tovara-web-local-',
  );
  await dev.host.invoke('add_connection', { kind: 'nas', label: 'NAS da casa', token: '', nasRoot: nas.root });
});
after(async () => {
  await rig?.close();
  await local?.remove();
  await nas?.remove();
  await tools?.remove();
  await second?.remove();
});

const onNas = (rel) => existsSync(path.join(nas.root, 'Projetos', rel));

async function spacesEntry(id) {
  const all = JSON.parse(await readFile(path.join(dev.host.appdata, 'tovara', 'spaces.json'), 'utf8'));
  return all[id];
}

test('a personal NAS space from the wizard to files on the NAS, held, confirmed and paused', { skip }, async () => {
  const { page, calls } = dev;
  await page.click('#new-sync');
  await page.click('[data-who=self]');
  await page.click('#wiz .opt:has(b:text-is("NAS da casa"))');
  await page.fill('#w-name', 'Projetos');
  await page.click('#w-next');
  await page.fill('#w-local', local.root);
  await page.click('#w-next');
  await page.waitForSelector('#w-fols .fol');
  const offered = await page.$$eval('#w-fols .fol', (l) => l.map((r) => r.lastElementChild.textContent));
  assert.deepEqual([...offered].sort(), ['📁 a', '📁 b', '📁 c']);
  await page.click('#w-fols .fol:has-text("📁 b")');
  await page.click('#w-fols .fol:has-text("📁 a")');
  await page.click('#w-finish');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));

  const create = calls.find((c) => c.cmd === 'create_space');
  assert.deepEqual(create.args, {
    name: 'Projetos',
    kind: 'pessoal',
    folders: ['b', 'a'],
    backendKind: 'nas',
    encrypted: false,
    gdriveFolderId: '',
  });
  // Created paused on this device, with its folder set.
  // The status poll may draw the card between the two commands; the list
  // drawn after them shows the folder.
  const card = await eventually(async () => {
    const c = await cardNamed(page, 'Projetos');
    return c && c.path === '📁 ' + local.root && c;
  }, 'the new card with its folder');
  assert.equal(card.status, 'pausado - revisar e ativar');
  assert.equal(card.backend, '🗄 NAS');
  const id = calls.find((c) => c.cmd === 'set_space_path').args.id;
  assert.equal((await spacesEntry(id)).activated, false);
  assert.deepEqual(
    namesOf(calls).filter((n) => n === 'invite_to_space'),
    [],
  );

  // Activated: the chosen folders reach the NAS, the third and the hidden ones do not.
  const seen = await watchCardStatus(page);
  await openCard(page, 'Projetos');
  await clickIn(page, '#wiz', 'Ativar e sincronizar');
  const running = /^sincronizando · \d+% \(\d+ arq\.\)$/;
  await eventually(
    async () => (await seen('Projetos')).some((s) => running.test(s)),
    'the card showing the run',
    SYNC_WAIT_MS,
  );
  await eventually(
    () => ['a/big.bin', 'a/one.txt', 'a/deep/two.txt', 'b/three.txt'].every(onNas),
    'files on the NAS',
    SYNC_WAIT_MS,
  );
  await eventually(
    async () => (await cardNamed(page, 'Projetos')).status === 'ativo (em dia)',
    'the card back to idle',
    SYNC_WAIT_MS,
  );
  assert.equal(onNas('c/four.txt'), false);
  assert.equal(onNas('.git/HEAD'), false);
  assert.equal(onNas('node_modules/x.js'), false);
  const statuses = await seen('Projetos');
  assert.equal(statuses.at(-1), 'ativo (em dia)');
  // From paused, through the run, to idle: nothing else on the way.
  assert.ok(
    statuses.every((s) => s === 'pausado - revisar e ativar' || s === 'ativo (em dia)' || running.test(s)),
    JSON.stringify(statuses),
  );
  assert.equal((await spacesEntry(id)).activated, true);

  // A deletion is held for confirmation: on the card and in the dialog.
  await rm(path.join(local.root, 'a', 'one.txt'));
  await page.click('#sync-now');
  const heldCard = await eventually(
    async () => {
      const c = await cardNamed(page, 'Projetos');
      return c.status.startsWith('⚠ confirmar: ') && c;
    },
    'the held card',
    SYNC_WAIT_MS,
  );
  assert.equal(heldCard.status, '⚠ confirmar: arquivos apagados - envia 0 · baixa 0 · apaga 1');
  assert.equal(onNas('a/one.txt'), true);
  await openCard(page, 'Projetos');
  const line = await page.textContent('#wiz p.preview');
  assert.equal(line, '⚠ vai apagar - ' + heldCard.status.slice('⚠ confirmar: '.length));
  assert.deepEqual(await page.$$eval('#wiz button', (l) => l.map((b) => b.textContent)), [
    'Confirmar e sincronizar (vai apagar)',
    'Pausar',
    'Procurar…',
    'Salvar',
    'Remover espaço',
    'Fechar',
  ]);
  await clickIn(page, '#wiz', 'Confirmar e sincronizar (vai apagar)');
  await eventually(() => !onNas('a/one.txt'), 'the deletion on the NAS', SYNC_WAIT_MS);
  await eventually(
    async () => (await cardNamed(page, 'Projetos')).status === 'ativo (em dia)',
    'idle again',
    SYNC_WAIT_MS,
  );
  assert.equal(onNas('a/deep/two.txt'), true);

  // Paused.
  await openCard(page, 'Projetos');
  await clickIn(page, '#wiz', 'Pausar sync');
  await eventually(async () => (await cardNamed(page, 'Projetos')).status === 'pausado - revisar e ativar', 'paused');
  assert.equal((await spacesEntry(id)).activated, false);
});

test('a space whose folder settings failed is not created twice on the next press', { skip }, async () => {
  const { page, calls } = dev;
  // A folder of its own: two spaces never share one.
  second = await makeTree({}, 'tovara-web-second-');
  const spacesFile = path.join(dev.host.appdata, 'tovara', 'spaces.json');
  const saved = await readFile(spacesFile);
  // spaces.json cannot be replaced while a folder stands in its place.
  await rm(spacesFile);
  await mkdir(path.join(spacesFile, 'blocked'), { recursive: true });
  try {
    await page.click('#new-sync');
    await page.click('[data-who=self]');
    await page.click('#wiz .opt:has(b:text-is("NAS da casa"))');
    await page.fill('#w-name', 'Segundo');
    await page.click('#w-next');
    await page.fill('#w-local', second.root);
    await page.click('#w-next');
    calls.length = 0;
    page.dialogs.length = 0;
    await page.click('#w-finish');
    const alert = await eventually(() => page.dialogs.find((d) => d.type === 'alert'), 'the alert');
    assert.match(alert.message, /^erro ao criar: .*spaces\.json/);
    assert.deepEqual(namesOf(calls), ['create_space', 'set_space_path']);
    assert.equal(await page.textContent('#wiz h2'), 'Quais pastas?');
  } finally {
    await rm(spacesFile, { recursive: true, force: true });
    await writeFile(spacesFile, saved);
  }
  calls.length = 0;
  await page.click('#w-finish');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  assert.deepEqual(namesOf(calls).slice(0, 2), ['set_space_path', 'list_spaces']);
  const listed = (await dev.host.invoke('list_spaces')).filter((s) => s.name === 'Segundo');
  assert.equal(listed.length, 1);
  assert.equal(listed[0].local_path, second.root);
  await second.remove();
});

test('"~" in the wizard is the home folder, and its last button pressed twice makes one space', { skip }, async () => {
  const { page, calls } = dev;
  const home = path.dirname(dev.host.appdata);
  await page.click('#new-sync');
  await page.click('[data-who=self]');
  await page.click('#wiz .opt:has(b:text-is("NAS da casa"))');
  await page.fill('#w-name', 'Duplo');
  await page.click('#w-next');
  await page.fill('#w-local', '~/Sync/Duplo');
  await page.click('#w-next');
  await page.waitForSelector('#w-fols');
  calls.length = 0;
  // Two presses before any answer can arrive.
  await page.evaluate(() => {
    const finish = document.getElementById('w-finish');
    finish.click();
    finish.click();
  });
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  assert.equal(namesOf(calls).filter((n) => n === 'create_space').length, 1);
  const listed = (await dev.host.invoke('list_spaces')).filter((s) => s.name === 'Duplo');
  assert.equal(listed.length, 1);
  const folder = path.join(home, 'Sync', 'Duplo');
  assert.equal(listed[0].local_path, folder);
  assert.equal((await spacesEntry(listed[0].id)).local, folder);
  await eventually(
    async () => (await cardNamed(page, 'Duplo'))?.path === '📁 ' + folder,
    'the card with the home folder',
  );
  assert.equal(existsSync(folder), true);
  // Nothing under the folder the program was started in.
  assert.equal(existsSync(path.join(process.cwd(), '~')), false);
});

test('the dialog saved unchanged keeps the space where it is; its folder never leaves the NAS', { skip }, async () => {
  const { page } = dev;
  const outer = await makeTree({ 'share/': null }, 'tovara-web-volume-');
  const here = await makeTree({ 'f/x.txt': 'x' }, 'tovara-web-local-');
  const share = path.join(outer.root, 'share');
  try {
    const office = await dev.host.invoke('add_connection', {
      kind: 'nas',
      label: 'NAS do escritório',
      token: '',
      nasRoot: share,
    });
    // The second NAS connection, a folder two levels down inside it.
    await page.click('#new-sync');
    await page.click('[data-who=self]');
    await page.click('#wiz .opt:has(b:text-is("NAS do escritório"))');
    await page.fill('#w-name', 'Escritorio');
    await page.click('#w-next');
    await page.fill('#w-local', here.root);
    await page.fill('#w-subpath', 'docs/2026');
    await page.click('#w-next');
    await page.click('#w-finish');
    await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
    const id = (await dev.host.invoke('list_spaces')).find((s) => s.name === 'Escritorio').id;
    const stored = await spacesEntry(id);
    assert.deepEqual([stored.connection_id, stored.subpath], [office.id, 'docs/2026']);

    // Opened and saved without a change: the same connection and folder.
    await eventually(async () => (await cardNamed(page, 'Escritorio'))?.path === '📁 ' + here.root, 'the card');
    await openCard(page, 'Escritorio');
    assert.equal(await page.$eval('#wiz select', (s) => s.value), office.id);
    assert.deepEqual(await page.$$eval('#wiz input:not([type=checkbox])', (l) => l.map((i) => i.value)), [
      here.root,
      'docs/2026',
    ]);
    await clickIn(page, '#wiz', 'Salvar');
    await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
    assert.deepEqual(await spacesEntry(id), stored);
    await openCard(page, 'Escritorio');
    await clickIn(page, '#wiz', 'Ativar e sincronizar');
    await eventually(
      () => existsSync(path.join(share, 'docs', '2026', 'f', 'x.txt')),
      'the file on the second NAS',
      SYNC_WAIT_MS,
    );
    assert.equal(existsSync(path.join(nas.root, 'f')), false);
    assert.equal(existsSync(path.join(nas.root, 'docs')), false);
    await eventually(
      async () => (await cardNamed(page, 'Escritorio')).status === 'ativo (em dia)',
      'idle',
      SYNC_WAIT_MS,
    );

    // Folders that would leave the NAS are refused and change nothing.
    const active = await spacesEntry(id);
    assert.equal(active.activated, true);
    for (const hostile of ['../fora', 'a/../../fora']) {
      await openCard(page, 'Escritorio');
      await page.fill('#wiz input:not([type=checkbox]) >> nth=1', hostile);
      page.dialogs.length = 0;
      await clickIn(page, '#wiz', 'Salvar');
      const alert = await eventually(() => page.dialogs.find((d) => d.type === 'alert'), 'the alert');
      assert.equal(
        alert.message,
        'erro: a pasta dentro da conexão fica dentro dela: nomes separados por "/", sem "." nem ".."',
      );
      assert.deepEqual(await spacesEntry(id), active, hostile);
      await clickIn(page, '#wiz', 'Fechar');
    }
    // A leading "/" is a folder inside the NAS like any other.
    await openCard(page, 'Escritorio');
    await page.fill('#wiz input:not([type=checkbox]) >> nth=1', '/fora');
    await clickIn(page, '#wiz', 'Salvar');
    await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
    assert.equal((await spacesEntry(id)).subpath, 'fora');
    await page.click('#sync-now');
    await eventually(
      () => existsSync(path.join(share, 'fora', 'f', 'x.txt')),
      "the file in the NAS's folder fora",
      SYNC_WAIT_MS,
    );
    assert.equal(existsSync(path.join(outer.root, 'fora')), false);
    assert.equal(existsSync(path.join(nas.root, 'fora')), false);
  } finally {
    await here.remove();
    await outer.remove();
  }
});
