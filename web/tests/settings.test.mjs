// The settings view against the real control service and command layer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startOwnedRig, HAVE_IPC_HOST } from './support/session.mjs';
import { pairOutside, signIn } from './support/control.mjs';
import { freshCode } from './support/totp.mjs';
import {
  isShown,
  messageOf,
  commandsSent,
  shownPanels,
  signInOnPage,
  waitMessage,
  waitMessageMatching,
  waitPanel,
  waitDialogs,
  waitShown,
} from './support/card.mjs';

const needsHost = { skip: !HAVE_IPC_HOST && 'the command test host is not built' };
const PASSWORD = 'senha-forte-1';

let rig;
let newAccount;
before(async () => {
  ({ rig, newAccount } = await startOwnedRig(PASSWORD, 'ajustes'));
});
after(async () => {
  await rig?.close();
});

async function openSettings(opts = {}) {
  const account = await newAccount();
  const device = await rig.device(opts);
  await signInOnPage(device.page, account);
  await device.page.click('.nav[data-nav="settings"]');
  await waitShown(device.page, 'view-settings');
  return { ...device, account };
}

describe('changing the password', () => {
  test('a refusal keeps both fields; a success empties them and the new password signs in', needsHost, async () => {
    const { page, host, account } = await openSettings();
    await page.fill('#s-code', '000000');
    await page.fill('#s-pass', 'nova-senha-boa');
    await page.click('#s-change');
    const refused = await waitMessageMatching(page, /./, 's-msg');
    assert.notEqual(refused, 'senha alterada ✓');
    assert.equal(await page.inputValue('#s-code'), '000000');
    assert.equal(await page.inputValue('#s-pass'), 'nova-senha-boa');

    const before = await host.invoke('list_devices');
    const other = await pairOutside(rig.control, account);
    await page.fill('#s-code', ` ${await freshCode(account.secret)} `);
    await page.click('#s-change');
    await waitMessage(
      page,
      'senha alterada ✓ — todos os dispositivos foram desconectados — pareie-os de novo',
      's-msg',
    );
    assert.equal(await page.inputValue('#s-code'), '');
    assert.equal(await page.inputValue('#s-pass'), '');
    // Every device was signed out; this one is paired again, under its name.
    assert.equal((await rig.control.get('/devices', other.device_token)).status, 401);
    const after = await host.invoke('list_devices');
    assert.notEqual(after.this_device, before.this_device);
    assert.deepEqual(
      after.devices.map((d) => d.name),
      ['Meu PC'],
    );
    assert.equal(await isShown(page, 'app'), true);
    assert.ok(await signIn(rig.control, { ...account, password: 'nova-senha-boa' }));
  });
});

describe('new recovery codes', () => {
  test('replace the ones shown; a refusal keeps them; the old codes stop working', needsHost, async () => {
    const { page, account } = await openSettings();
    assert.equal(await isShown(page, 'rc-out'), false);
    await page.fill('#rc-code', await freshCode(account.secret));
    await page.click('#rc-gen');
    await waitMessage(page, 'Guarde estes códigos; os antigos foram invalidados.', 'rc-msg');
    assert.equal(await isShown(page, 'rc-out'), true);
    assert.equal(await page.inputValue('#rc-code'), '');
    const first = (await page.textContent('#rc-out')).split('\n');
    assert.equal(first.length, 10);

    await page.fill('#rc-code', '000000');
    await page.click('#rc-gen');
    const refused = await waitMessageMatching(page, /^(?!Guarde)/, 'rc-msg');
    assert.ok(refused.length > 0);
    assert.deepEqual((await page.textContent('#rc-out')).split('\n'), first);

    // The codes of the registration no longer recover the account; the new ones do.
    const old = await rig.control.post('/auth/recover', {
      email: account.email,
      password: PASSWORD,
      code: account.recoveryCodes[0],
    });
    assert.equal(old.body.ok, false);
    const fresh = await rig.control.post('/auth/recover', { email: account.email, password: PASSWORD, code: first[0] });
    assert.equal(fresh.body.ok, true, JSON.stringify(fresh.body));
  });
});

describe('disconnecting this device', () => {
  test('declining the question sends nothing', needsHost, async () => {
    const { page, host } = await openSettings({ confirm: false });
    await page.click('#s-logout');
    await waitDialogs(page);
    assert.equal(page.dialogs.at(-1).message, 'Desconectar este dispositivo? Os espaços param de sincronizar aqui.');
    assert.equal(await commandsSent(page, 'unpair'), 0);
    assert.equal(await isShown(page, 'app'), true);
    assert.equal(await host.invoke('is_paired'), true);
  });

  test('unpairs, shows the e-mail step, and the next account sees no earlier codes', needsHost, async () => {
    const { page, host, account } = await openSettings();
    await page.fill('#rc-code', await freshCode(account.secret));
    await page.click('#rc-gen');
    await waitShown(page, 'rc-out');

    await page.click('#s-logout');
    await waitShown(page, 'auth');
    assert.equal(await isShown(page, 'app'), false);
    assert.deepEqual(await shownPanels(page), ['a-email-step']);
    assert.equal(await messageOf(page), '');
    assert.equal(await host.invoke('is_paired'), false);
    assert.equal(await page.textContent('#rc-out'), '');
    assert.equal(await isShown(page, 'rc-out'), false);

    const next = await newAccount();
    await signInOnPage(page, next, 'PC de novo');
    assert.equal(await page.textContent('#dev-sub'), next.email);
    await page.click('.nav[data-nav="settings"]');
    assert.equal(await isShown(page, 'rc-out'), false);
    // The account requests now carry the new account's e-mail.
    await page.fill('#s-code', await freshCode(next.secret));
    await page.fill('#s-pass', 'outra-nova-senha');
    await page.click('#s-change');
    await waitMessage(
      page,
      'senha alterada ✓ — todos os dispositivos foram desconectados — pareie-os de novo',
      's-msg',
    );
    assert.ok(await signIn(rig.control, { ...next, password: 'outra-nova-senha' }));
  });
});
