// Signing out leaves nothing of the last person in the page: after "Desconectar este
// dispositivo" the card holds none of their password or codes, no message or dialog of
// their session stays, and the next person's shell shows only their own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HAVE_IPC_HOST, startOwnedRig } from './support/session.mjs';
import { loginCode } from './support/totp.mjs';
import { continueWith, signInOnPage, waitPanel, waitShown } from './support/card.mjs';
import { makeTree, eventually, cardNamed } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const PASSWORD = 'senha-forte-1';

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

// What of a session the page shows or holds: every field that differs from its value at
// load, every message line with text, the lists, the device block and the overlay.
const leftovers = (page) =>
  page.evaluate(() => {
    const fields = [...document.querySelectorAll('#auth input, #app input, #app select')]
      .filter((f) =>
        f.tagName === 'SELECT' ? !f.options[f.selectedIndex]?.defaultSelected : f.value !== f.defaultValue,
      )
      .map((f) => f.id);
    const messages = [...document.querySelectorAll('#auth .msg, #app .msg')]
      .filter((m) => m.textContent !== '')
      .map((m) => `${m.id}: ${m.textContent}`);
    const filled = [
      'grid',
      'conn-list',
      'dev-list',
      'inv-list',
      'conflicts',
      'a-codes-list',
      'a-secret',
      'rc-out',
    ].filter((id) => document.getElementById(id).textContent !== '');
    return {
      fields,
      messages,
      filled,
      device: [document.getElementById('dev-name').textContent, document.getElementById('dev-sub').textContent],
      state: document.getElementById('state').textContent,
      overlay:
        document.getElementById('modal').classList.contains('on') || document.getElementById('wiz').childElementCount,
      qr: document.getElementById('a-qr').hasAttribute('src'),
    };
  });

test('after signing out, the next person meets nothing of the last', { skip }, async () => {
  const ana = await newAccount();
  const bia = await newAccount();
  const { page, host } = await rig.device({ hostArgs: ['--picked-folder', nas.root] });
  // Ana's session: typed fields, a connection added, a space, the link view, a half-filled
  // settings form, the wizard left open.
  await continueWith(page, ana.email);
  await waitPanel(page, 'a-login');
  await page.fill('#a-pass', 'errada-1');
  await page.fill('#a-code', '123456');
  await page.click('#a-do-login');
  await page.waitForFunction(() => document.getElementById('a-msg').textContent !== '');
  await page.fill('#a-pass', ana.password);
  await page.fill('#a-code', await loginCode(ana.secret));
  await page.fill('#a-devname', 'PC da Ana');
  await page.click('#a-do-login');
  await waitShown(page, 'app');
  await page.click('.nav[data-nav=connections]');
  await page.click('#conn-add-nas');
  await page.waitForFunction(() => document.getElementById('conn-msg').textContent === 'NAS adicionado ✓');
  const [conn] = await host.invoke('list_connections');
  const { id } = await host.invoke('create_space', {
    name: 'Da Ana',
    kind: 'pessoal',
    folders: [],
    backendKind: 'nas',
    encrypted: false,
    gdriveFolderId: '',
  });
  await host.invoke('set_space_path', { id, local: nas.root + '/local', connectionId: conn.id, subpath: 'x' });
  await page.click('.nav[data-nav=convidar]');
  await page.click('#il-gen');
  await waitShown(page, 'il-out');
  await page.click('.nav[data-nav=devices]');
  await page.waitForSelector('#dev-list .row');
  await page.click('.nav[data-nav=settings]');
  await page.fill('#s-pass', 'nova-senha-da-ana');
  await page.fill('#rc-code', '999999');
  await page.click('#rc-gen');
  await page.waitForFunction(() => document.getElementById('rc-msg').textContent !== '');
  await page.click('.nav[data-nav=spaces]');
  await eventually(() => cardNamed(page, 'Da Ana'), 'her card');

  await page.click('.nav[data-nav=settings]');
  await page.click('#s-logout');
  await waitPanel(page, 'a-email-step');
  assert.deepEqual(await leftovers(page), {
    fields: [],
    messages: [],
    filled: [],
    device: ['-', ''],
    state: '…',
    overlay: 0,
    qr: false,
  });

  // Bia signs in on the same page: her shell, her account, nothing of Ana's.
  await signInOnPage(page, bia, 'PC da Bia');
  assert.equal(await page.textContent('#dev-sub'), bia.email);
  await page.waitForFunction(() => document.getElementById('grid').textContent !== '');
  assert.equal(await cardNamed(page, 'Da Ana'), undefined);
  await page.click('.nav[data-nav=connections]');
  await page.waitForFunction(() => document.getElementById('conn-list').textContent !== '');
  assert.equal(await page.textContent('#conn-msg'), '');
  await page.click('.nav[data-nav=convidar]');
  assert.equal(await page.isVisible('#il-out'), false);
  assert.equal(await page.inputValue('#il-url'), '');
});
