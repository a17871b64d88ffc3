// What needs the person is in view in the program's 760 × 560 window, and in a 640 × 480
// one: a space's dialog opens on its run (a held one on its preview and its confirmation,
// a paused one on its review and activation), the second-factor step opens with its code
// field and "Confirmar 2FA" in sight, every control that takes the focus is in sight
// with it, and a message of the sign-up (a wrong code) is brought into view where it
// appears.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { HAVE_IPC_HOST, startOwnedRig } from './support/session.mjs';
import { startIpcHost } from './support/ipc_host.mjs';
import { continueWith, waitMessageMatching, waitPanel } from './support/card.mjs';
import { assertAccessible } from './support/axe.mjs';
import { openModulePage } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const WINDOW = { width: 760, height: 560 };
const SIZES = [WINDOW, { width: 640, height: 480 }];
const sizeName = ({ width, height }) => `${width} × ${height}`;

// Whether the element is wholly inside the window and inside every box around it that
// scrolls (the dialog's box, the sign-in card).
const inView = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    if (r.height === 0 || r.top < 0 || r.bottom > window.innerHeight) return false;
    for (let box = el.parentElement; box; box = box.parentElement) {
      const b = box.getBoundingClientRect();
      if (box.scrollHeight > box.clientHeight && (r.top < b.top || r.bottom > b.bottom)) return false;
    }
    return true;
  });

// Presses Tab `times` times inside what `scope` names; each control the focus reaches is in
// sight. Answers the ids (or texts) reached.
async function tabInSight(page, where, times) {
  const reached = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press('Tab');
    const seen = await page.evaluate(() => {
      const el = document.activeElement;
      el.dataset.probe = '1';
      return el === document.body ? 'body' : el.id || el.textContent.trim().slice(0, 30) || el.tagName;
    });
    const shown = await inView(page, '[data-probe="1"]');
    await page.evaluate(() => document.querySelector('[data-probe="1"]')?.removeAttribute('data-probe'));
    if (seen === 'body') continue;
    reached.push(seen);
    assert.ok(shown, `${where}: "${seen}" is out of sight when it has the focus`);
  }
  return reached;
}

const OWN_SHARED = {
  id: 'own1',
  name: 'Projetos',
  kind: 'compartilhado',
  owner: 'ana@exemplo.com',
  members: ['ana@exemplo.com', 'bia@exemplo.com'],
  backend_kind: 'nas',
  encrypted: true,
  local_path: '/home/ana/Projetos',
  subpath: 'Projetos',
  configured: true,
  activated: false,
  pending: null,
  progress: null,
};

let browser;
let host;
let view;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  host = await startIpcHost({ url: 'http://127.0.0.1:9' });
  for (const label of ['NAS casa', 'NAS escritório']) {
    await host.invoke('add_connection', { kind: 'nas', label, token: '', nasRoot: '/srv/' + label });
  }
  view = await openModulePage(browser.context, { host });
  await view.page.setViewportSize(WINDOW);
});
after(async () => {
  await view?.close();
  await host?.stop();
  await browser?.close();
});

test("a held space's dialog opens on its preview and its confirmation", { skip }, async () => {
  const { page } = view;
  await page.setViewportSize(WINDOW);
  const [conn] = await host.invoke('list_connections');
  await page.evaluate(() => window.mods.state.setAccountEmail('ana@exemplo.com'));
  // The longest dialog there is: an own shared NAS space, with every field, held.
  await page.evaluate(
    (connectionId) =>
      window.mods.space_dialog.openSpaceDialog({
        id: 'held1',
        name: 'Projetos',
        kind: 'compartilhado',
        owner: 'ana@exemplo.com',
        members: ['ana@exemplo.com', 'bia@exemplo.com'],
        backend_kind: 'nas',
        encrypted: true,
        local_path: '/home/ana/Projetos',
        connection_id: connectionId,
        subpath: 'Projetos',
        configured: true,
        activated: true,
        pending: { to_remote: 0, to_local: 0, deletes: 12, first: false, error: null },
        progress: null,
      }),
    conn.id,
  );
  await page.waitForSelector('#modal.on #d-confirm');
  const tall = await page.$eval('#wiz', (w) => w.scrollHeight > w.clientHeight);
  assert.ok(tall, 'the dialog is taller than its box in this window');
  assert.equal(await page.textContent('#d-held'), '⚠ vai apagar - envia 0 · baixa 0 · apaga 12');
  for (const id of ['d-held', 'd-confirm', 'd-held-pause']) assert.ok(await inView(page, '#' + id), id + ' in view');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'd-held');
  await assertAccessible(assert, page, 'the held space dialog');
});

test('a wrong code at sign-up is said where the person looks', { skip }, async () => {
  const { rig, newAccount } = await startOwnedRig('senha-forte-1', 'baixa');
  try {
    const { page } = await rig.device();
    // Lower than the program's window, so that the message line is below the fold.
    await page.setViewportSize({ width: 760, height: 400 });
    const account = await newAccount();
    // A second e-mail that may register: the account made by newAccount admitted it.
    const email = account.email.replace('@', '+2@');
    const { admitEmail, pairOutside } = await import('./support/control.mjs');
    await admitEmail(rig.control, (await pairOutside(rig.control, account)).device_token, email);
    await continueWith(page, email);
    await waitPanel(page, 'a-register');
    await page.fill('#a-name', 'Bia');
    await page.fill('#a-rpass', 'senha-forte-1');
    await page.click('#a-do-register');
    await waitPanel(page, 'a-totp');
    // As a person leaves it: scrolled just far enough to see the button, the code typed.
    await page.evaluate(() => {
      const card = document.querySelector('.authcard');
      const button = document.getElementById('a-do-totp');
      card.scrollTop += button.getBoundingClientRect().bottom - (card.getBoundingClientRect().bottom - 8);
      const field = document.getElementById('a-totp-code');
      field.value = '000000';
      field.focus({ preventScroll: true });
    });
    assert.ok(await inView(page, '#a-do-totp'));
    assert.equal(await inView(page, '#a-msg'), false, 'the message line is below the fold');
    await page.keyboard.press('Enter');
    await waitMessageMatching(page, /\S/);
    assert.ok(await inView(page, '#a-msg'), 'the message is in view');
  } finally {
    await rig.close();
  }
});

test("a paused space's dialog opens on its review and activation, at both sizes", { skip }, async () => {
  const { page } = view;
  const [conn] = await host.invoke('list_connections');
  await page.evaluate(() => window.mods.state.setAccountEmail('ana@exemplo.com'));
  for (const size of SIZES) {
    const where = sizeName(size);
    await page.setViewportSize(size);
    await page.evaluate((r) => window.mods.space_dialog.openSpaceDialog(r), { ...OWN_SHARED, connection_id: conn.id });
    await page.waitForSelector('#modal.on #d-local');
    const run = await page.$$eval('#wiz button', (l) =>
      l.filter((b) => /^(Revisar|Ativar)/.test(b.textContent)).map((b) => b.textContent),
    );
    assert.deepEqual(run, ['Revisar (prévia do que vai acontecer)', 'Ativar e sincronizar'], where);
    for (const text of run) {
      await page.evaluate((t) => {
        [...document.querySelectorAll('#wiz button')].find((b) => b.textContent === t).dataset.probe = '1';
      }, text);
      assert.ok(await inView(page, '[data-probe="1"]'), `${where}: "${text}" in sight as the dialog opens`);
      await page.evaluate(() => document.querySelector('[data-probe="1"]').removeAttribute('data-probe'));
    }
    assert.equal(await page.evaluate(() => document.activeElement.textContent), run[0], where);
    const reached = await tabInSight(page, `the dialog at ${where}`, 14);
    for (const id of ['d-local', 'd-conn', 'd-subpath', 'd-save', 'd-email', 'd-invite', 'Fechar']) {
      assert.ok(reached.includes(id), `${where}: ${id} reached (${reached.join(', ')})`);
    }
    await page.keyboard.press('Escape');
  }
});

test('the second-factor step opens with its field and its button in sight, at both sizes', { skip }, async () => {
  const { rig, newAccount } = await startOwnedRig('senha-forte-1', 'fator');
  try {
    const account = await newAccount();
    const { admitEmail, pairOutside } = await import('./support/control.mjs');
    const inviter = (await pairOutside(rig.control, account)).device_token;
    let n = 0;
    for (const size of SIZES) {
      const where = sizeName(size);
      const { page } = await rig.device();
      await page.setViewportSize(size);
      const email = account.email.replace('@', `+${++n}@`);
      await admitEmail(rig.control, inviter, email);
      await continueWith(page, email);
      await waitPanel(page, 'a-register');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'a-name', where);
      assert.ok(await inView(page, '#a-name'), `${where}: the registration's first field`);
      assert.ok(await inView(page, '#a-do-register'), `${where}: "Criar conta"`);
      await page.fill('#a-name', 'Bia');
      await page.fill('#a-rpass', 'senha-forte-1');
      await page.click('#a-do-register');
      await waitPanel(page, 'a-totp');
      await page.waitForFunction(() => document.getElementById('a-qr').complete);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'a-totp-code', where);
      for (const id of ['a-totp-code', 'a-do-totp']) assert.ok(await inView(page, '#' + id), `${where}: ${id}`);
      await tabInSight(page, `the second-factor step at ${where}`, 4);
    }
  } finally {
    await rig.close();
  }
});
