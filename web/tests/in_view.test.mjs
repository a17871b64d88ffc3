// What needs the person is in view in the program's 760 × 560 window: a held space's
// dialog opens on its preview and its confirmation, and a message of the sign-up (a
// wrong code) is brought into view where it appears.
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
    await page.setViewportSize(WINDOW);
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
