// A space whose run failed, as the page shows it with the real commands, engine and rclone:
// the card says so (not "ativo (em dia)"), and the status bar gives rclone's own reason in a
// line that wraps inside the window and shows whole when clicked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { registerAccount } from './support/control.mjs';
import { pairedDevice, makeTree, eventually, cardNamed, SYNC_WAIT_MS } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const RED = 'rgb(240, 115, 106)';
const NAME = 'Projetos da equipe de engenharia com um nome longo de verdade';
const REASON = "Source doesn't exist or is a directory and destination is a file";

let rig;
let dev;
let local;
let nas;
before(async () => {
  if (skip) return;
  rig = await startRig();
  const account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  nas = await makeTree({}, 'tovara-web-nas-');
  local = await makeTree({ 'a/um.txt': 'um' }, 'tovara-web-local-');
  dev = await pairedDevice(rig, account, 'PC da Ana');
});
after(async () => {
  await rig?.close();
  await local?.remove();
  await nas?.remove();
});

test('a failed run shows on its card and, whole on a click, in the status bar', { skip }, async () => {
  const { page, host } = dev;
  await page.setViewportSize({ width: 760, height: 700 });
  const conn = await host.invoke('add_connection', { kind: 'nas', label: 'NAS', token: '', nasRoot: nas.root });
  const made = await host.invoke('create_space', {
    name: NAME,
    kind: 'pessoal',
    folders: [],
    backendKind: 'nas',
    encrypted: false,
    gdriveFolderId: '',
  });
  await host.invoke('set_space_path', { id: made.id, local: local.root, connectionId: conn.id, subpath: 'projetos' });
  await host.invoke('space_activate', { id: made.id });
  // The card reads "ativo (em dia)" from the activation on; the first run has ended once the
  // status bar gives a last round that changed something (it copied the file to the NAS).
  await eventually(
    async () =>
      (await cardNamed(page, NAME))?.status === 'ativo (em dia)' &&
      /\([1-9]\d* mud\.\)/.test(await page.textContent('#last')),
    'the first run',
    SYNC_WAIT_MS,
  );

  // The NAS folder becomes a file: every run fails from now on.
  await rm(path.join(nas.root, 'projetos'), { recursive: true, force: true });
  await writeFile(path.join(nas.root, 'projetos'), 'não é uma pasta');
  await page.click('#sync-now');
  const card = await eventually(
    async () => {
      const c = await cardNamed(page, NAME);
      return c?.status.startsWith('⚠ erro: ') && c;
    },
    'the card showing the failure',
    SYNC_WAIT_MS,
  );
  assert.equal(card.status, '⚠ erro: ' + REASON);
  assert.equal(card.dot, RED);

  const state = await page.textContent('#state');
  assert.equal(state, `erro - ${NAME}: ${REASON}`);
  // Cut at two lines, wrapped within the window; nothing scrolls sideways.
  const box = () =>
    page.$eval('#state', (el) => ({
      lines: Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)),
      cut: el.scrollHeight > el.clientHeight + 1,
      right: el.getBoundingClientRect().right,
    }));
  const sideways = () =>
    page.evaluate(() => {
      const main = document.querySelector('.main');
      return (
        document.documentElement.scrollWidth > document.documentElement.clientWidth ||
        main.scrollWidth > main.clientWidth
      );
    });
  const before = await box();
  assert.ok(before.lines <= 2, JSON.stringify(before));
  assert.ok(before.right <= 760, JSON.stringify(before));
  assert.equal(await sideways(), false);
  await page.click('#state');
  const opened = await box();
  assert.equal(opened.cut, false, JSON.stringify(opened));
  assert.ok(opened.lines >= before.lines);
  assert.equal(await sideways(), false);
  // The next poll with the same text leaves it whole.
  await page.waitForResponse(
    (r) =>
      /\/__ipc\/\w+\/invoke$/.test(new URL(r.url()).pathname) &&
      JSON.parse(r.request().postData() ?? '{}').cmd === 'sync_status',
  );
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal((await box()).cut, false);

  // Mended: the folder is back as it was, the next run ends well and the card is green again.
  await rm(path.join(nas.root, 'projetos'));
  await mkdir(path.join(nas.root, 'projetos', 'a'), { recursive: true });
  await writeFile(path.join(nas.root, 'projetos', 'a', 'um.txt'), 'um');
  await page.click('#sync-now');
  await eventually(
    async () => (await cardNamed(page, NAME))?.status === 'ativo (em dia)',
    'the card mended',
    SYNC_WAIT_MS,
  );
  await eventually(async () => (await page.textContent('#state')) === 'ocioso', 'the status bar mended', SYNC_WAIT_MS);
});
