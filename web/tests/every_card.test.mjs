// The spaces view as a person meets it, with the real commands, engine and rclone: cards
// that wait for a confirmation, that failed, that kept conflict copies, that are paused or
// have no folder here, with the status bar's conflict lines. axe-core finds nothing in it,
// nor in the held space's dialog, and a card's line too long for the card shows whole when
// the card is pointed at or has the keyboard's focus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { rm, unlink, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { registerAccount } from './support/control.mjs';
import { assertAccessible } from './support/axe.mjs';
import { pairedDevice, makeTree, eventually, cards, cardNamed, SYNC_WAIT_MS } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';

let rig;
let dev;
let nas;
const trees = [];
before(async () => {
  if (skip) return;
  rig = await startRig();
  const account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  dev = await pairedDevice(rig, account, 'PC da Ana');
  await dev.page.setViewportSize({ width: 760, height: 560 });
  nas = await makeTree({}, 'tovara-web-nas-');
});
after(async () => {
  await rig?.close();
  for (const t of trees) await t.remove();
  await nas?.remove();
});

async function folder(files) {
  const t = await makeTree(files, 'tovara-web-local-');
  trees.push(t);
  return t.root;
}

test('the spaces view with every kind of card passes axe-core', { skip }, async () => {
  const { page, host } = dev;
  const conn = await host.invoke('add_connection', { kind: 'nas', label: 'NAS', token: '', nasRoot: nas.root });
  const space = async (name, local, subpath, activate = true) => {
    const made = await host.invoke('create_space', {
      name,
      kind: 'pessoal',
      folders: [],
      backendKind: 'nas',
      encrypted: false,
      gdriveFolderId: '',
    });
    if (local) await host.invoke('set_space_path', { id: made.id, local, connectionId: conn.id, subpath });
    if (activate) await host.invoke('space_activate', { id: made.id });
    return made;
  };
  const held = await folder({ 'um.txt': '1', 'dois.txt': '2', 'tres.txt': '3', 'quatro.txt': '4' });
  const failing = await folder({ 'a/um.txt': 'um' });
  const both = await folder({ 'nota.txt': 'primeira' });
  await space('Fotos', held, 'fotos');
  await space('Relatorio-final-com-um-nome-muito-comprido-de-verdade', failing, 'relatorio');
  await space('Contas', both, 'contas');
  await space('Receitas', await folder({ 'r.txt': 'r' }), 'receitas', false);
  await space('Sem pasta', null, '', false);
  const onNas = (...p) => path.join(nas.root, ...p);
  await eventually(
    () => existsSync(onNas('fotos', 'quatro.txt')) && existsSync(onNas('relatorio', 'a', 'um.txt')),
    'the first runs on the NAS',
    SYNC_WAIT_MS,
  );
  await eventually(() => existsSync(onNas('contas', 'nota.txt')), 'the third space on the NAS', SYNC_WAIT_MS);
  await eventually(
    async () => (await cardNamed(page, 'Contas'))?.status === 'ativo (em dia)',
    'the runs ended',
    SYNC_WAIT_MS,
  );

  // Deletions to confirm, a destination that is no longer a folder, both sides changed.
  for (const f of ['um.txt', 'dois.txt', 'tres.txt']) await unlink(path.join(held, f));
  await rm(onNas('relatorio'), { recursive: true, force: true });
  await writeFile(onNas('relatorio'), 'agora um arquivo');
  const later = new Date(Date.now() + 5000);
  await writeFile(path.join(both, 'nota.txt'), 'mudada aqui');
  await writeFile(onNas('contas', 'nota.txt'), 'mudada no NAS, outra');
  await utimes(onNas('contas', 'nota.txt'), later, later);
  let pressed = 0;
  const states = async () => {
    if (Date.now() - pressed > 3000) {
      pressed = Date.now();
      await page.click('#sync-now').catch(() => {});
    }
    const [f, r, c] = await Promise.all(
      ['Fotos', 'Relatorio-final-com-um-nome-muito-comprido-de-verdade', 'Contas'].map((n) => cardNamed(page, n)),
    );
    return (
      f?.status.startsWith('⚠ confirmar') &&
      r?.status.startsWith('⚠ erro') &&
      /conflito/.test(c?.status ?? '') &&
      (await page.isVisible('#conflicts'))
    );
  };
  try {
    await eventually(states, 'a hold, a failure and a conflict on the cards', SYNC_WAIT_MS);
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(await cards(page))} ${await page.textContent('#state')}`);
  }

  await assertAccessible(assert, page, 'the spaces view with held, failed, conflicting, paused and unset cards');

  // The failed card's line, rclone's reason, is longer than the card is wide: at rest it
  // takes two lines at most and gives itself whole in its title, and it shows whole under
  // the pointer and the focus.
  const failedCard = '#grid .space:has(h3:text-is("Relatorio-final-com-um-nome-muito-comprido-de-verdade"))';
  const line = () =>
    page.$eval(failedCard + ' .meta .state', (el) => ({
      text: el.textContent,
      title: el.title,
      whole: el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1,
      inCard: el.getBoundingClientRect().right <= el.closest('.space').getBoundingClientRect().right,
    }));
  const rest = await line();
  assert.ok(rest.text.length > 60, rest.text);
  assert.equal(rest.title, rest.text.replace(/^\s+/, ''));
  await page.focus(failedCard);
  assert.deepEqual(await line(), { ...rest, whole: true, inCard: true }, 'with the focus');
  await assertAccessible(assert, page, 'a failed card with the focus');
  await page.focus('#new-sync');
  await page.hover(failedCard);
  assert.deepEqual(await line(), { ...rest, whole: true, inCard: true }, 'under the pointer');
  await page.mouse.move(0, 0);
  await page.click('#grid .space:has(h3:text-is("Fotos"))');
  await page.waitForSelector('#modal.on #d-confirm');
  await assertAccessible(assert, page, "the held space's dialog");
});
