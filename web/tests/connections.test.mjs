// The connections view with the real commands: NAS folders from the folder picker, Google
// Drive (whose browser authorisation alone is answered by the test: Google cannot be reached
// here), removal with its question, and the NAS label of a picked path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { HAVE_IPC_HOST } from './support/session.mjs';
import { openModulePage, recordCommands, namesOf, makeTree, eventually, WAIT_MS } from './views_helpers.mjs';
import { startIpcHost } from './support/ipc_host.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const NO_CONTROL = { url: 'http://127.0.0.1:9' };

let browser;
let host;
let view;
let page;
let calls;
let nas;
let gdrive = null;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  nas = await makeTree({ 'x/': null }, 'tovara-web-nas-');
  host = await startIpcHost(NO_CONTROL, {}, ['--picked-folder', nas.root]);
  view = await openModulePage(browser.context, { host });
  page = view.page;
  calls = recordCommands(page);
  // Google's consent page cannot be reached: the test answers the Drive authorisation as the
  // browser round would, with a token or a refusal; every other command is the real one.
  await page.route('**/__ipc/*/invoke', async (route) => {
    const { cmd } = JSON.parse(route.request().postData());
    if (cmd !== 'authorize_gdrive' || !gdrive) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(gdrive) });
  });
  await page.evaluate(() => window.mods.nav.showView('connections'));
  await page.waitForSelector('#conn-list > *');
});
after(async () => {
  await view?.close();
  await host?.stop();
  await browser?.close();
  await nas?.remove();
});

const rows = () =>
  page.$$eval('#conn-list > *', (els) =>
    els.map((el) =>
      el.classList.contains('row')
        ? [
            el.querySelector('b').textContent,
            el.querySelector('.muted').textContent,
            el.querySelector('button').textContent,
          ]
        : el.textContent,
    ),
  );
const waitRows = (n) =>
  page.waitForFunction((k) => document.querySelectorAll('#conn-list .row').length === k, n, { timeout: WAIT_MS });

test('the label of a picked NAS folder: its last segment, whichever separator', { skip }, async () => {
  const cases = [
    ['/mnt/nas', 'NAS nas'],
    ['/mnt/nas/', 'NAS nas'],
    ['/media/ana/Backup 2', 'NAS Backup 2'],
    ['C:\\', 'NAS C:'],
    ['D:\\Arquivos\\Fotos', 'NAS Fotos'],
    ['\\\\servidor\\compartilhado', 'NAS compartilhado'],
    ['/', 'NAS /'],
  ];
  for (const [picked, label] of cases) {
    assert.equal(await page.evaluate((p) => window.mods.connections.nasLabel(p), picked), label, picked);
  }
});

test('a NAS folder and Google Drive added, listed and removed', { skip }, async () => {
  assert.deepEqual(await rows(), ['Nenhuma conexão ainda. Conecte o Google Drive ou um NAS acima.']);

  await page.click('#conn-add-nas');
  await waitRows(1);
  assert.equal(await page.textContent('#conn-msg'), 'NAS adicionado ✓');
  const label = 'NAS ' + path.basename(nas.root);
  assert.deepEqual(await rows(), [[`🗄 ${label}`, nas.root, 'Remover']]);
  assert.deepEqual(calls.find((c) => c.cmd === 'add_connection').args, {
    kind: 'nas',
    label,
    token: '',
    nasRoot: nas.root,
  });

  // Two Drive connections: the same label and line, told apart by their ids only.
  for (let i = 0; i < 2; i++) {
    gdrive = { ok: true, value: '{"access_token":"ya29.teste","token_type":"Bearer","expiry":"2030-01-01T00:00:00Z"}' };
    await page.click('#conn-add-gdrive');
    await waitRows(2 + i);
    assert.equal(await page.textContent('#conn-msg'), 'Google Drive conectado ✓');
  }
  assert.deepEqual((await rows()).slice(1), [
    ['▽ Google Drive', 'Google Drive', 'Remover'],
    ['▽ Google Drive', 'Google Drive', 'Remover'],
  ]);
  const stored = await host.invoke('list_connections');
  assert.deepEqual(
    stored.map((c) => [c.kind, c.label, c.detail]),
    [
      ['nas', label, nas.root],
      ['gdrive', 'Google Drive', ''],
      ['gdrive', 'Google Drive', ''],
    ],
  );
  assert.notEqual(stored[1].id, stored[2].id);
  // The page never holds the Drive token.
  assert.ok(!JSON.stringify(await page.evaluate(() => window.mods.state.connectionList)).includes('ya29'));

  // Removing asks first; Cancel keeps the connection and calls nothing.
  const question = `Remover a conexão "${label}"? Espaços que a usam ficam sem destino até você reatribuir.`;
  page.dialogs.length = 0;
  calls.length = 0;
  page.confirmAnswer = false;
  await page.click('#conn-list .row:first-child button');
  await eventually(() => page.dialogs.length === 1, 'the question');
  await page.evaluate(() => null);
  assert.deepEqual(page.dialogs, [{ type: 'confirm', message: question }]);
  assert.deepEqual(namesOf(calls), []);
  page.confirmAnswer = undefined;
  await page.click('#conn-list .row:first-child button');
  await waitRows(2);
  assert.deepEqual(calls.find((c) => c.cmd === 'remove_connection').args, { id: stored[0].id });
  assert.deepEqual(
    (await host.invoke('list_connections')).map((c) => c.id),
    [stored[1].id, stored[2].id],
  );
});

test('a refused Drive authorisation stores nothing and says why', { skip }, async () => {
  const before_ = await host.invoke('list_connections');
  gdrive = { ok: false, error: 'rclone authorize: tempo esgotado' };
  calls.length = 0;
  await page.click('#conn-add-gdrive');
  await page.waitForFunction(() => document.getElementById('conn-msg').textContent.startsWith('falha: '), null, {
    timeout: WAIT_MS,
  });
  assert.equal(await page.textContent('#conn-msg'), 'falha: rclone authorize: tempo esgotado');
  assert.deepEqual(namesOf(calls), ['authorize_gdrive']);
  assert.deepEqual(await host.invoke('list_connections'), before_);
});

test('labels stored on this device go in as text', { skip }, async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await host.invoke('add_connection', { kind: 'nas', label: evil, token: '', nasRoot: '/srv/' + evil });
  await page.evaluate(() => window.mods.connections.loadConnections());
  const got = await rows();
  assert.deepEqual(got.at(-1), [`🗄 ${evil}`, '/srv/' + evil, 'Remover']);
  assert.equal(await page.$$eval('#conn-list img', (l) => l.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('a cancelled folder picker adds nothing and leaves the message', { skip }, async () => {
  // This host has no folder to answer: its picker is cancelled.
  const quiet = await startIpcHost(NO_CONTROL);
  const other = await openModulePage(browser.context, { host: quiet });
  try {
    const otherCalls = recordCommands(other.page);
    await other.page.evaluate(() => {
      window.mods.nav.showView('connections');
      document.getElementById('conn-msg').textContent = 'antes';
    });
    await other.page.waitForSelector('#conn-list > *');
    otherCalls.length = 0;
    await other.page.click('#conn-add-nas');
    await eventually(() => namesOf(otherCalls).includes('pick_folder'), 'the picker');
    await other.page.evaluate(() => null);
    assert.deepEqual(namesOf(otherCalls), ['pick_folder']);
    assert.equal(await other.page.textContent('#conn-msg'), 'antes');
    assert.deepEqual(await quiet.invoke('list_connections'), []);
  } finally {
    await other.close();
    await quiet.stop();
  }
});
