// The devices view, the invite link and the help view, with the real commands and control
// service; revoking this device last, back to the sign-in card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { pairOutside, registerAccount, signIn } from './support/control.mjs';
import { pairedDevice, eventually, namesOf, WAIT_MS } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const ANA = 'ana@exemplo.com';
const EVIL = '<img src=x onerror="window.__pwned=1">';

let rig;
let account;
let dev;
let other;
before(async () => {
  if (skip) return;
  rig = await startRig();
  account = await registerAccount(rig.control, ANA, 'senha-da-ana-1');
  dev = await pairedDevice(rig, account, 'PC da Ana');
  other = await pairOutside(rig.control, account, EVIL);
});
after(async () => {
  await rig?.close();
});

const rows = (page) =>
  page.$$eval('#dev-list > *', (els) =>
    els.map((el) =>
      el.classList.contains('row')
        ? [
            el.querySelector('.av').textContent + '|' + el.querySelector('.av').title,
            el.querySelector('b').textContent,
            el.querySelector('.who .muted').textContent,
            el.querySelector('button').textContent,
          ]
        : el.textContent,
    ),
  );

async function showDevices(page, count) {
  await page.click('[data-nav=devices]');
  await page.waitForFunction((n) => document.querySelectorAll('#dev-list .row').length === n, count, {
    timeout: WAIT_MS,
  });
}

test('the devices of the account: this one marked, names as text, the other revoked', { skip }, async () => {
  const { page, calls } = dev;
  await showDevices(page, 2);
  // Every row has the account's avatar and e-mail.
  assert.deepEqual(
    (await rows(page)).sort(),
    [
      [`A|${ANA}`, 'PC da Ana (este)', ANA, 'Desconectar este'],
      [`A|${ANA}`, EVIL, ANA, 'Remover'],
    ].sort(),
  );
  assert.equal(await page.$$eval('#dev-list img', (l) => l.length), 0);

  const remove = page.locator('#dev-list .row', { hasText: EVIL }).locator('button');
  page.confirmAnswer = false;
  page.dialogs.length = 0;
  calls.length = 0;
  await remove.click();
  await eventually(() => page.dialogs.length === 1, 'the question');
  await page.evaluate(() => null);
  assert.deepEqual(page.dialogs, [
    { type: 'confirm', message: `Remover "${EVIL}"?\n\nO outro dispositivo perde o acesso (token revogado).` },
  ]);
  assert.deepEqual(namesOf(calls), []);

  page.confirmAnswer = true;
  await remove.click();
  await page.waitForFunction(() => document.querySelectorAll('#dev-list .row').length === 1, null, {
    timeout: WAIT_MS,
  });
  assert.deepEqual(namesOf(calls).slice(0, 2), ['revoke_device', 'list_devices']);
  assert.deepEqual(calls.find((c) => c.cmd === 'revoke_device').args, { deviceId: other.device_id });
  // At the service the revoked device's token no longer works.
  const seen = await rig.control.get('/devices', other.device_token);
  assert.ok(!JSON.stringify(seen.body).includes('PC da Ana'), JSON.stringify(seen.body));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('an invite link: its choices sent, the link shown and copied', { skip }, async () => {
  const { page, calls } = dev;
  await page.click('[data-nav=convidar]');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: rig.server.origin });
  const cases = [
    [null, null, { maxUses: 1, expiresDays: 7 }],
    ['0', '100', { maxUses: 100, expiresDays: 0 }],
    ['30', '5', { maxUses: 5, expiresDays: 30 }],
  ];
  let previous = null;
  for (const [days, uses, args] of cases) {
    if (days) await page.selectOption('#il-days', days);
    if (uses) await page.selectOption('#il-uses', uses);
    calls.length = 0;
    await page.click('#il-gen');
    await page.waitForFunction(
      (was) => {
        const v = document.getElementById('il-url').value;
        return v !== '' && v !== was && !document.getElementById('il-out').classList.contains('hidden');
      },
      previous,
      { timeout: WAIT_MS },
    );
    assert.deepEqual(calls.find((c) => c.cmd === 'create_invite_link').args, args);
    assert.equal(await page.textContent('#il-msg'), '');
    previous = await page.inputValue('#il-url');
    assert.match(previous, /^https?:\/\/\S+$/);
  }

  await page.click('#il-copy');
  assert.equal(await page.textContent('#il-copy'), 'Copiado ✓');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), previous);
  await page.waitForFunction(() => document.getElementById('il-copy').textContent === 'Copiar', null, {
    timeout: WAIT_MS,
  });

  // Without the asynchronous clipboard the field's text is selected and copied.
  await page.evaluate(() => {
    window.__copied = null;
    document.addEventListener(
      'copy',
      () => {
        const input = document.getElementById('il-url');
        window.__copied = input.value.slice(input.selectionStart, input.selectionEnd);
      },
      { once: true },
    );
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('negado')) } });
  });
  await page.click('#il-copy');
  await page.waitForFunction(() => document.getElementById('il-copy').textContent === 'Copiado ✓');
  assert.equal(await page.evaluate(() => window.__copied), previous);
});

test('the help view is the manual and calls no command', { skip }, async () => {
  const { page, calls } = dev;
  calls.length = 0;
  await page.click('[data-nav=help]');
  await page.evaluate(() => null);
  assert.equal(await page.isVisible('#view-help'), true);
  assert.deepEqual(namesOf(calls), []);
  const headings = await page.$$eval('#view-help .doc h2', (l) => l.map((h) => h.textContent));
  assert.deepEqual(headings, [
    '1. O que e o Tovara',
    '2. Antes de comecar',
    '3. Instalando no Linux',
    '4. Criando sua conta',
    '5. Entrar com Google (atalho)',
    '6. Conectando outro computador',
    '7. A tela principal',
    '8. Conexoes: ligar uma vez, usar sempre',
    '9. Criando um espaco',
    '10. Como a sincronizacao funciona',
    '11. Compartilhando uma pasta',
    '12. Recebendo um compartilhamento',
    '13. Seus dispositivos',
    '14. Conta e seguranca',
    '15. O icone perto do relogio',
    '16. Suas informacoes estao protegidas',
    '17. Perguntas frequentes',
    'Glossario rapido',
  ]);
  // The manual speaks of this program on a Linux desktop, not of another system.
  const text = await page.textContent('#view-help');
  assert.ok(!/Windows|\.msi|C:\\/.test(text), 'no Windows advice');
  // Installing says what the program needs besides itself: a control service.
  const install = await page.$$eval('#view-help .doc h2', (l) =>
    l.find((h) => h.textContent === '3. Instalando no Linux').nextElementSibling.textContent.replace(/\s+/g, ' '),
  );
  assert.match(install, /instale e inicie o tovara-control .*sudo systemctl enable --now tovara-control\)/);
  assert.match(install, /ou abra o programa com TOVARA_WORKER apontando para o servico da sua organizacao/);
});

test('revoking this device goes back to the sign-in card', { skip }, async () => {
  const { page, calls } = dev;
  await showDevices(page, 1);
  page.dialogs.length = 0;
  calls.length = 0;
  await page.click('#dev-list button:text-is("Desconectar este")');
  await page.waitForFunction(
    () =>
      !document.getElementById('auth').classList.contains('hidden') &&
      document.getElementById('app').classList.contains('hidden'),
    null,
    { timeout: WAIT_MS },
  );
  assert.equal(page.dialogs[0].message, 'Remover "PC da Ana"?\n\nEste é o dispositivo atual - você será desconectado.');
  assert.equal(await page.isVisible('#a-email-step'), true);
  assert.equal(await dev.host.invoke('is_paired'), false);
  // The account itself is untouched: it still signs in.
  assert.ok(await signIn(rig.control, account));
});
