// Each computer tells its own person the truth about their own spaces, with the real
// commands, engine, rclone and service: the next person to sign in on a computer meets
// nothing of the last one's spaces or troubles; a computer the service no longer accepts
// says on every card that it does not sync; a file changed on two computers is told, by
// its name, on both; and a confirmation this program never showed lets nothing through.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readdir, rm, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { HAVE_IPC_HOST, startOwnedRig } from './support/session.mjs';
import { pairOutside } from './support/control.mjs';
import { signInOnPage } from './support/card.mjs';
import {
  cardNamed,
  cards,
  eventually,
  makeTree,
  openModulePage,
  pairedDevice,
  SYNC_WAIT_MS,
} from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const PASSWORD = 'senha-forte-1';
const AMBER = 'rgb(224, 168, 60)';
const RED = 'rgb(240, 115, 106)';
const NOT_SYNCING = '⚠ não sincroniza: desconectado';

let rig;
let newAccount;
let nas;
before(async () => {
  if (skip) return;
  ({ rig, newAccount } = await startOwnedRig(PASSWORD, 'pessoa'));
  nas = await makeTree({}, 'tovara-web-nas-');
});
after(async () => {
  await rig?.close();
  await nas?.remove();
});

// A NAS space of the device's account, set up at `folder` on that device and activated.
async function nasSpace(host, name, folder, subpath, id = null) {
  const conn = await host.invoke('add_connection', { kind: 'nas', label: 'NAS', token: '', nasRoot: nas.root });
  if (id === null) {
    ({ id } = await host.invoke('create_space', {
      name,
      kind: 'pessoal',
      folders: [],
      backendKind: 'nas',
      encrypted: false,
      gdriveFolderId: '',
    }));
  }
  await host.invoke('set_space_path', { id, local: folder, connectionId: conn.id, subpath });
  await host.invoke('space_activate', { id });
  return id;
}

// "Sincronizar agora", at most every few seconds, while waiting for what a round brings.
function presser(page) {
  let pressed = 0;
  return () => {
    if (Date.now() - pressed < 3000) return;
    pressed = Date.now();
    void page.click('#sync-now').catch(() => {});
  };
}

async function cardUntil(page, name, what, check) {
  const press = presser(page);
  return eventually(
    async () => {
      const c = await cardNamed(page, name);
      if (c && check(c)) return c;
      press();
      return false;
    },
    what,
    SYNC_WAIT_MS,
  );
}

test('revoked, every card says it does not sync; the next person meets nothing of the last', { skip }, async () => {
  const ana = await newAccount();
  const bia = await newAccount();
  const { page, host } = await rig.device();
  const folder = await makeTree({ 'plano.txt': 'p' }, 'tovara-web-ana-');
  const paused = await makeTree({ 'x.txt': 'x' }, 'tovara-web-ana-');
  try {
    await signInOnPage(page, ana, 'PC da sala');
    await nasSpace(host, 'Projetos', folder.root, 'projetos');
    const pausedId = await nasSpace(host, 'Fotos antigas', paused.root, 'fotos');
    await host.invoke('space_pause', { id: pausedId });
    await cardUntil(page, 'Projetos', 'the first run', (c) => c.status === 'ativo (em dia)');

    // Revoked from another of Ana's computers.
    const elsewhere = await pairOutside(rig.control, ana);
    const { this_device } = await host.invoke('list_devices');
    const r = await rig.control.post('/devices/revoke', { device_id: this_device }, elsewhere.device_token);
    assert.equal(r.body.ok, true, JSON.stringify(r.body));
    await writeFile(path.join(folder.root, 'novo.txt'), 'não vai');
    await cardUntil(page, 'Projetos', 'the card of a refused computer', (c) => c.status === NOT_SYNCING);
    assert.ok(await page.isVisible('#refused'));
    for (const card of await cards(page)) {
      assert.equal(card.status, NOT_SYNCING, card.name);
      assert.equal(card.dot, RED, card.name);
    }
    assert.equal(existsSync(path.join(nas.root, 'projetos', 'novo.txt')), false);

    // "Entrar de novo", and Bia signs in on this computer.
    await page.click('#pair-again');
    await signInOnPage(page, bia, 'PC da sala');
    const seen = [];
    const press = presser(page);
    // A few rounds of Bia's pairing (she has no space yet): every state shown is hers.
    await eventually(
      async () => {
        seen.push(await page.textContent('#state'));
        press();
        return seen.length >= 40;
      },
      'rounds of the new pairing',
      SYNC_WAIT_MS,
    );
    const shown = await page.textContent('#app');
    for (const leak of ['Projetos', 'Fotos antigas', folder.root, paused.root, 'recusado', 'removido'])
      assert.ok(!shown.includes(leak), `${leak} in: ${shown}`);
    for (const state of seen) assert.ok(!/recusado|removido|^erro/.test(state), state);
    assert.equal(await page.isVisible('#refused'), false);
    assert.deepEqual(await host.invoke('list_spaces'), []);
    assert.deepEqual(await host.invoke('list_connections'), []);
    const status = await host.invoke('sync_status');
    assert.equal(status.device_refused, false);
    assert.equal(status.detail, null);
    // Ana's files stay where they are.
    assert.deepEqual((await readdir(folder.root)).sort(), ['novo.txt', 'plano.txt']);
  } finally {
    await folder.remove();
    await paused.remove();
  }
});

test('a file changed on two computers is told by its name on both', { skip }, async () => {
  const ana = await newAccount();
  const one = await pairedDevice(rig, ana, 'PC um');
  const two = await pairedDevice(rig, ana, 'PC dois');
  const here = await makeTree({ 'doc1.txt': 'base' }, 'tovara-web-one-');
  const there = await makeTree({}, 'tovara-web-two-');
  let id;
  try {
    id = await nasSpace(one.host, 'Relatórios', here.root, 'relatorios');
    await cardUntil(one.page, 'Relatórios', 'the first run at one', (c) => c.status === 'ativo (em dia)');
    await nasSpace(two.host, 'Relatórios', there.root, 'relatorios', id);
    await cardUntil(two.page, 'Relatórios', 'the first run at two', (c) => c.status === 'ativo (em dia)');
    assert.ok(existsSync(path.join(there.root, 'doc1.txt')));

    // Both change the file; one sends its change first, two meets it.
    await writeFile(path.join(here.root, 'doc1.txt'), 'mudado no um');
    const later = new Date(Date.now() + 5000);
    await writeFile(path.join(there.root, 'doc1.txt'), 'mudado no dois, mais longo');
    await utimes(path.join(there.root, 'doc1.txt'), later, later);
    await one.host.invoke('sync_now');
    await eventually(
      async () => (await readdir(path.join(nas.root, 'relatorios'))).length > 0 && !(await busy(one.host)),
      'one sent its change',
      SYNC_WAIT_MS,
    );
    const told = 'Relatórios: doc1.txt — versões mantidas: doc1.txt.conflict1, doc1.txt.conflict2';
    for (const { page } of [two, one]) {
      const card = await cardUntil(page, 'Relatórios', 'the conflict told', (c) => c.status.startsWith('⚠ 1 conflito'));
      assert.equal(card.status, '⚠ 1 conflito: doc1.txt');
      assert.equal(card.dot, AMBER);
      assert.deepEqual(await page.$$eval('#conflicts li', (l) => l.map((li) => li.textContent)), [told]);
      const shown = await page.textContent('#app');
      for (const raw of ['NOTICE', 'WARNING', 'New or changed', `[${id}]`]) assert.ok(!shown.includes(raw), raw);
    }
    assert.deepEqual((await readdir(here.root)).sort(), ['doc1.txt.conflict1', 'doc1.txt.conflict2']);
  } finally {
    // The pages and the folders' settings first: a refresh makes a missing
    // folder again (commands run one at a time, so none is under way after).
    await one.page.close();
    await two.page.close();
    if (id)
      for (const { host } of [one, two])
        await host.invoke('set_space_path', { id, local: '', connectionId: '', subpath: '' });
    await here.remove();
    await there.remove();
  }
});

const busy = async (host) => (await host.invoke('sync_status')).state === 'sincronizando';

test('a confirmation of deletions this program never held lets nothing through', { skip }, async () => {
  const ana = await newAccount();
  const { host } = await rig.device();
  const { signIn } = await import('./support/control.mjs');
  await host.invoke('pair_device', { jwt: await signIn(rig.control, ana), name: 'PC da Ana' });
  const folder = await makeTree({ 'fica.txt': 'f', 'sai.txt': 's' }, 'tovara-web-held-');
  const mod = await openModulePage(rig.browser.context, { host });
  const { page } = mod;
  try {
    const id = await nasSpace(host, 'Notas', folder.root, 'notas');
    const onNas = path.join(nas.root, 'notas', 'sai.txt');
    await eventually(async () => existsSync(onNas) && !(await busy(host)), 'the first run', SYNC_WAIT_MS);
    await rm(path.join(folder.root, 'sai.txt'));
    // The dialog of a space as the window showed it before the program started again:
    // held, with one deletion; this process holds nothing.
    const [listed] = await host.invoke('list_spaces');
    assert.equal(listed.pending, null);
    const stale = { ...listed, pending: { to_remote: 0, to_local: 0, deletes: 1, first: false, error: null } };
    await page.evaluate((s) => window.mods.space_dialog.openSpaceDialog(s), stale);
    await page.click('#d-confirm');
    await eventually(() => page.dialogs.length > 0, 'the alert');
    assert.equal(
      page.dialogs[0].message,
      'erro: nada foi confirmado: a prévia que você viu não era deste programa; ' +
        'confira a prévia de agora e confirme de novo',
    );
    assert.ok(existsSync(onNas), 'nothing deleted on a word this program never gave');
    // The dialog shows the space as it is now: held here, with the preview of now.
    await page.waitForFunction(() => /vai apagar/.test(document.getElementById('d-held')?.textContent ?? ''));
    assert.ok((await page.textContent('#d-held')).includes('1'));
    assert.ok((await host.invoke('sync_status')).spaces[0].pending);

    await page.click('#d-confirm');
    await eventually(async () => !existsSync(onNas), 'the confirmed deletion', SYNC_WAIT_MS);
    assert.ok(existsSync(path.join(nas.root, 'notas', 'fica.txt')));

    // Nothing held, nothing to delete: said so.
    await eventually(async () => !(await busy(host)), 'the run ended', SYNC_WAIT_MS);
    await page.evaluate((s) => window.mods.space_dialog.openSpaceDialog(s), stale);
    await page.click('#d-confirm');
    await eventually(() => page.dialogs.length > 1, 'the second alert');
    assert.equal(page.dialogs[1].message, 'erro: nada a confirmar: a prévia de agora não apaga nada');
    assert.ok(id);
  } finally {
    await mod.close();
    await folder.remove();
  }
});
