// The page by keyboard alone, with the real service and commands: sign-in from the e-mail
// to the shell, the sidebar, a space made in the wizard, its card and its dialog; a
// dialog takes the focus, keeps Tab inside and closes on Escape. axe-core looks at every
// screen, view and dialog on the way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { registerAccount } from './support/control.mjs';
import { loginCode } from './support/totp.mjs';
import { PANELS, waitPanel, waitShell } from './support/card.mjs';
import { assertAccessible } from './support/axe.mjs';
import { makeTree, eventually, cardNamed } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';

let rig;
let dev;
let account;
let local;
let nas;
before(async () => {
  if (skip) return;
  rig = await startRig();
  account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  dev = await rig.device();
  nas = await makeTree({}, 'tovara-web-nas-');
  local = await makeTree({ 'a/um.txt': 'um', 'b/dois.txt': 'dois' }, 'tovara-web-local-');
  await dev.host.invoke('add_connection', { kind: 'nas', label: 'NAS da casa', token: '', nasRoot: nas.root });
});
after(async () => {
  await rig?.close();
  await local?.remove();
  await nas?.remove();
});

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? 'body' : el.id || el.textContent.trim().slice(0, 40);
  });
const focusInDialog = (page) => page.evaluate(() => document.getElementById('wiz').contains(document.activeElement));

// Presses Tab until the focus is on `want` (an id or a text), at most `most` times.
async function tabTo(page, want, most = 40) {
  for (let i = 0; i < most; i++) {
    if ((await focused(page)) === want) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${want} (the focus is on ${await focused(page)})`);
}

test('sign-in, the shell and a new space, by keyboard alone', { skip }, async () => {
  const { page } = dev;
  await waitPanel(page, 'a-email-step');
  assert.equal(await focused(page), 'a-email', 'the card opens on its e-mail field');
  // Every panel of the card, as axe-core sees it.
  for (const panel of PANELS) {
    await page.evaluate(
      ([shown, all]) => all.forEach((p) => document.getElementById(p).classList.toggle('hidden', p !== shown)),
      [panel, PANELS],
    );
    await assertAccessible(assert, page, `the sign-in card's panel ${panel}`);
  }
  await page.evaluate(
    (all) => all.forEach((p) => document.getElementById(p).classList.toggle('hidden', p !== 'a-email-step')),
    PANELS,
  );
  await page.focus('#a-email');

  await page.keyboard.type(account.email);
  await page.keyboard.press('Enter');
  await waitPanel(page, 'a-login');
  assert.equal(await focused(page), 'a-pass', 'the focus goes on with the flow');
  await page.keyboard.type(account.password);
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'a-code');
  // The ways out of a lost password or authenticator are reached by Tab, and pressed by Enter.
  await tabTo(page, 'a-forgot-link', 3);
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'a-lost-link');
  await page.keyboard.press('Enter');
  await waitPanel(page, 'a-recover');
  assert.equal(await focused(page), 'a-rec-pass');
  await page.evaluate(() => {
    document.getElementById('a-recover').classList.add('hidden');
    document.getElementById('a-login').classList.remove('hidden');
  });
  await page.focus('#a-code');
  await page.keyboard.type(await loginCode(account.secret));
  await page.keyboard.press('Enter');
  await waitShell(page, 'Meu PC');

  // The sidebar's entries are reached and pressed from the keyboard; each view is looked at.
  await page.focus('.nav[data-nav=spaces]');
  for (const view of ['connections', 'devices', 'invites', 'convidar', 'settings', 'help', 'spaces']) {
    for (let i = 0; i < 8 && !(await page.evaluate((v) => document.activeElement.dataset?.nav === v, view)); i++) {
      await page.keyboard.press(view === 'spaces' ? 'Shift+Tab' : 'Tab');
    }
    await page.keyboard.press(view === 'help' ? ' ' : 'Enter');
    await page.waitForFunction((v) => !document.getElementById('view-' + v).classList.contains('hidden'), view);
    assert.equal(await page.getAttribute(`.nav[data-nav=${view}]`, 'aria-current'), 'page');
    if (view === 'connections') await page.waitForSelector('#conn-list .row');
    if (view === 'devices') await page.waitForSelector('#dev-list .row');
    if (view === 'convidar') {
      await page.focus('#il-gen');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#il-out:not(.hidden)');
      await page.focus(`.nav[data-nav=${view}]`);
    }
    await assertAccessible(assert, page, `the view ${view}`);
  }

  // The wizard from "＋ Novo sync": it takes the focus, keeps Tab inside and closes on Escape.
  await tabTo(page, 'new-sync');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal.on');
  assert.ok(await focusInDialog(page), 'the wizard has the focus');
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await focusInDialog(page), `Tab ${i + 1} stays in the wizard`);
  }
  // Backwards too: Shift+Tab on its first control goes round to its last.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Shift+Tab');
    assert.ok(await focusInDialog(page), `Shift+Tab ${i + 1} stays in the wizard`);
  }
  await assertAccessible(assert, page, 'the wizard, step 1');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  assert.equal(await focused(page), 'new-sync', 'closed, the focus is back where it was');

  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal.on [data-who=self]');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.who), 'self');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#wiz .opt[data-kind=nas]');
  await assertAccessible(assert, page, 'the wizard, step 2');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-name');
  assert.equal(await focused(page), 'w-name');
  await assertAccessible(assert, page, 'the wizard, step 3');
  await page.keyboard.type('Notas');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-local');
  assert.equal(await focused(page), 'w-local');
  await assertAccessible(assert, page, 'the wizard, step 4');
  await page.keyboard.type(local.root);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-fols [role=checkbox]');
  assert.ok(await page.$eval('#w-fols [role=checkbox]', (row) => row === document.activeElement), 'the first row');
  await page.keyboard.press(' ');
  assert.equal(await page.getAttribute('#w-fols [role=checkbox]', 'aria-checked'), 'true');
  await assertAccessible(assert, page, 'the wizard, step 5');
  await tabTo(page, 'w-finish', 6);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  const card = await cardNamed(page, 'Notas');
  assert.equal(card.path, '📁 ' + local.root);
  assert.equal(await focused(page), 'new-sync');

  // The card opens its dialog from the keyboard; the dialog's first field has the focus.
  await tabTo(page, await page.$eval('#grid .space', (c) => c.textContent.trim().slice(0, 40)));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal.on #d-local');
  assert.equal(await focused(page), 'd-local');
  await assertAccessible(assert, page, 'the space dialog');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  await eventually(async () => (await focused(page)).startsWith('Notas'), 'the focus back on the card');
});
