// The page by keyboard alone, with the real service and commands: sign-in from the e-mail
// to the shell, the sidebar, a space made in the wizard, its card and its dialog; a
// dialog takes the focus, keeps Tab inside and closes on Escape. axe-core looks at every
// screen, view and dialog on the way. Every control shows where the focus is, plainly
// enough to be seen; each step and dialog opens on its first field or its main action and
// keeps the focus while it works; the sign-up goes from the e-mail to the shell by Enter,
// and every panel past the e-mail leads back to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { admitEmail, pairOutside, registerAccount } from './support/control.mjs';
import { freshCode, loginCode } from './support/totp.mjs';
import { PANELS, waitPanel, waitShell } from './support/card.mjs';
import { assertAccessible } from './support/axe.mjs';
import { makeTree, eventually, cardNamed } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';

let rig;
let dev;
let account;
let local;
let nas;
let flat;
before(async () => {
  if (skip) return;
  rig = await startRig();
  account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  dev = await rig.device();
  nas = await makeTree({}, 'tovara-web-nas-');
  local = await makeTree({ 'a/um.txt': 'um', 'b/dois.txt': 'dois' }, 'tovara-web-local-');
  flat = await makeTree({ 'so.txt': 'um arquivo' }, 'tovara-web-flat-');
  await dev.host.invoke('add_connection', { kind: 'nas', label: 'NAS da casa', token: '', nasRoot: nas.root });
});
after(async () => {
  await rig?.close();
  await local?.remove();
  await flat?.remove();
  await nas?.remove();
});

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? 'body' : el.id || el.textContent.trim().slice(0, 40);
  });
const focusInDialog = (page) => page.evaluate(() => document.getElementById('wiz').contains(document.activeElement));

// The surfaces of the window's theme a control can stand on: the page, the card and the
// dialog (both ends of their shading), the cards and the tiles.
const SURFACES = ['#0a0c11', '#11141d', '#12151e', '#161a24', '#1d222f'];

function luminance([r, g, b]) {
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// The contrast of a colour, [r, g, b, alpha], laid on a surface "#rrggbb".
function contrastOn([r, g, b, a], surface) {
  const under = [1, 3, 5].map((i) => parseInt(surface.slice(i, i + 2), 16));
  const top = [r, g, b].map((c, i) => c * a + under[i] * (1 - a));
  const [hi, lo] = [luminance(top), luminance(under)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// What shows the focused control to be focused: its outline, else the ring its box
// shadow draws around it (colour and spread), or null when neither does.
const focusIndicator = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const cs = getComputedStyle(el);
    const rgba = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text || '');
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(',').map(Number);
      return [r, g, b, a];
    };
    const name = el === document.body ? 'body' : el.id || el.textContent.trim().slice(0, 40) || el.tagName;
    if (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2) {
      return { name, color: rgba(cs.outlineColor) };
    }
    if (cs.boxShadow && cs.boxShadow !== 'none') {
      const shadow = cs.boxShadow.split(/,(?![^(]*\))/)[0];
      const lengths = shadow
        .replace(/rgba?\([^)]*\)/, '')
        .trim()
        .split(/\s+/)
        .map(parseFloat);
      if ((lengths[3] ?? 0) >= 1) return { name, color: rgba(shadow) };
    }
    return { name, color: null };
  });

// Presses Tab `times` times; each control it reaches shows a focus indicator of at least
// 3:1 against every surface of the theme.
async function assertFocusShows(page, where, times) {
  const seen = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press('Tab');
    const { name, color } = await focusIndicator(page);
    // Past the page's last control the focus leaves the page for the browser's own.
    if (name === 'body') continue;
    seen.push(name);
    assert.ok(color, `${where}: "${name}" shows no focus`);
    const worst = Math.min(...SURFACES.map((s) => contrastOn(color, s)));
    assert.ok(worst >= 3, `${where}: the focus of "${name}" stands ${worst.toFixed(2)}:1 against the theme`);
  }
  return seen;
}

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

  // The card opens its dialog from the keyboard, on what the paused space waits for.
  await tabTo(page, await page.$eval('#grid .space', (c) => c.textContent.trim().slice(0, 40)));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal.on #d-local');
  assert.equal(await focused(page), 'Revisar (prévia do que vai acontecer)');
  await assertAccessible(assert, page, 'the space dialog');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  await eventually(async () => (await focused(page)).startsWith('Notas'), 'the focus back on the card');
});

test('every control shows where the focus is, at 3:1 or more', { skip }, async () => {
  // Continues in the shell of the test above, its space "Notas" paused on the NAS.
  const { page } = dev;
  await page.focus('.nav[data-nav=spaces]');
  await assertFocusShows(page, 'the shell', 12);
  await page.focus('#new-sync');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal.on [data-who=self]');
  await assertFocusShows(page, 'the wizard, step 1', 3);
  await page.focus('#wiz [data-who=self]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#wiz .opt[data-kind=nas]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-name');
  await page.keyboard.type('Rascunho');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-local');
  // The folder field, the picker, the folder inside the NAS, both check boxes, the buttons.
  const step4 = await assertFocusShows(page, 'the wizard, step 4', 8);
  for (const id of ['w-local', 'w-blocal', 'w-subpath', 'w-root', 'w-enc', 'w-back', 'w-next']) {
    assert.ok(step4.includes(id), `${id} among ${step4}`);
  }
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  await page.click('#grid .space:has(h3:text-is("Notas"))');
  await page.waitForSelector('#modal.on #d-local');
  const dialog = await assertFocusShows(page, 'the space dialog', 12);
  assert.ok(dialog.includes('d-local') && dialog.includes('d-conn'), dialog.join(', '));
  assert.ok(dialog.includes('usar a raiz da conexão') || dialog.some((n) => n === 'INPUT'), dialog.join(', '));
  await page.keyboard.press('Escape');

  // The sign-in card, each panel, on a device not paired.
  const other = await rig.device();
  await waitPanel(other.page, 'a-email-step');
  for (const panel of PANELS) {
    await other.page.evaluate(
      ([shown, all]) => all.forEach((p) => document.getElementById(p).classList.toggle('hidden', p !== shown)),
      [panel, PANELS],
    );
    await other.page.focus('#a-devname');
    await assertFocusShows(other.page, `the card's panel ${panel}`, 6);
  }
});

test(
  "a space's dialog opens on its run, reached before Salvar, and keeps the focus while it works",
  {
    skip,
  },
  async () => {
    const { page } = dev;
    await page.click('#grid .space:has(h3:text-is("Notas"))');
    await page.waitForSelector('#modal.on #d-local');
    const review = 'Revisar (prévia do que vai acontecer)';
    // From the dialog's top, the way through it by Tab: the paused space's activation comes
    // before "Salvar", which would close the dialog with the space still paused.
    await page.evaluate(() => document.getElementById('wiz').focus());
    const order = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    assert.ok(order.indexOf('Ativar e sincronizar') >= 0, order.join(', '));
    assert.ok(order.indexOf('Ativar e sincronizar') < order.indexOf('d-save'), order.join(', '));
    assert.equal(order[0], review, order.join(', '));

    // "Revisar" by Enter: while the preview is made and after it, the focus stays on it.
    await tabTo(page, review, 12);
    await page.evaluate(() => {
      window.__lost = 0;
      document.addEventListener('focusout', (ev) => {
        if (ev.relatedTarget === null) window.__lost += 1;
      });
    });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /^vai /.test(document.querySelector('#wiz p.preview').textContent));
    await page.waitForFunction(
      (t) => [...document.querySelectorAll('#wiz button')].some((b) => b.textContent === t),
      review,
    );
    assert.equal(await focused(page), review);
    assert.equal(await page.evaluate(() => window.__lost), 0, 'the focus never left for the page');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'Ativar e sincronizar');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
  },
);

test("the wizard's last step without sub-folders opens on its main action", { skip }, async () => {
  const { page } = dev;
  await page.focus('#new-sync');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal.on [data-who=self]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#wiz .opt[data-kind=nas]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-name');
  await page.keyboard.type('Avulsos');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-local');
  await page.keyboard.type(flat.root);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-fols .muted');
  assert.equal(await focused(page), 'w-finish');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));
});

test('the sign-up by keyboard, back to the e-mail from any panel, into the shell by Enter', { skip }, async () => {
  const { page } = await rig.device();
  await waitPanel(page, 'a-email-step');
  // A registered address: its login panel, "esqueci a senha", then back by Escape.
  await page.keyboard.type(account.email);
  await page.keyboard.press('Enter');
  await waitPanel(page, 'a-login');
  await tabTo(page, 'a-forgot-link', 4);
  await page.keyboard.press('Enter');
  await waitPanel(page, 'a-forgot');
  await page.keyboard.press('Escape');
  await waitPanel(page, 'a-email-step');
  assert.equal(await focused(page), 'a-email', 'back on the e-mail field');
  assert.equal(await page.inputValue('#a-email'), account.email, 'the address kept');

  // An address mistyped, corrected from the next panel: back by its link, the address kept
  // to be mended.
  const bia = 'bia@exemplo.com';
  await admitEmail(rig.control, (await pairOutside(rig.control, account)).device_token, bia);
  await page.fill('#a-email', '');
  await page.keyboard.type('bia@exemplo.co');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('a-email-step').classList.contains('hidden'));
  assert.equal(await page.textContent('#a-who-email'), 'bia@exemplo.co');
  await page.click('#a-back');
  await waitPanel(page, 'a-email-step');
  assert.equal(await focused(page), 'a-email');
  assert.equal(await page.inputValue('#a-email'), 'bia@exemplo.co');
  await page.keyboard.press('End');
  await page.keyboard.type('m');
  await page.keyboard.press('Enter');
  await waitPanel(page, 'a-register');
  assert.equal(await page.textContent('#a-who-email'), bia);
  assert.equal(await focused(page), 'a-name');
  await page.keyboard.type('Bia');
  await page.keyboard.press('Tab');
  await page.keyboard.type('senha-da-bia-1');
  await page.keyboard.press('Enter');
  await waitPanel(page, 'a-totp');
  assert.equal(await focused(page), 'a-totp-code');
  const secret = (await page.textContent('#a-secret')).replace(/\s/g, '');
  await page.keyboard.type(await freshCode(secret, { grantsLogin: true }));
  await page.keyboard.press('Enter');
  await waitPanel(page, 'a-codes');
  assert.equal(await focused(page), 'a-codes-ok');
  // The device's name under the panel: Enter in it is the panel's button.
  await tabTo(page, 'a-devname', 6);
  await page.keyboard.press('Control+a');
  await page.keyboard.type('PC da Bia');
  await page.keyboard.press('Enter');
  await waitShell(page, 'PC da Bia');
  assert.equal(await focused(page), 'new-sync', 'the shell opens on its main action');
});
