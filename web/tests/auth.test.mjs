// The sign-in card against the real control service, and pairing through
// the real command layer: every way to a sign-in token ends in the shell.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { BUILD } from './support/paths.mjs';
import { startRig, HAVE_IPC_HOST } from './support/session.mjs';
import { admitEmail, pairOutside, registerAccount } from './support/control.mjs';
import { freshCode, loginCode, secretOfUri } from './support/totp.mjs';
import { modulesOf, modulesShown } from './support/qr.mjs';
import {
  continueWith,
  isShown,
  messageOf,
  shownPanels,
  waitMessage,
  waitMessageMatching,
  waitPanel,
  waitShell,
  waitDialogs,
} from './support/card.mjs';

const needsHost = { skip: !HAVE_IPC_HOST && 'the command test host is not built' };
// Whether the build under test was given the program's Google client.
const BUILT_WITH_GOOGLE_CLIENT = (() => {
  try {
    return /^GOOGLE_CLIENT_ID:[A-Z]+=\S/m.test(readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8'));
  } catch {
    return false;
  }
})();
const PASSWORD = 'senha-forte-1';
const DEVICES_SIGNED_OUT = 'todos os dispositivos foram desconectados — pareie-os de novo';

let rig;
let owner; // the first account, created outside the page
let ownerDevice;

before(async () => {
  rig = await startRig();
  owner = await registerAccount(rig.control, 'dona@exemplo.com', PASSWORD, '', 'Dona');
  ownerDevice = await pairOutside(rig.control, owner);
});
after(async () => {
  await rig?.close();
});

// A fresh e-mail that may create an account.
let serial = 0;
async function invitedEmail(prefix) {
  const email = `${prefix}${++serial}@exemplo.com`;
  await admitEmail(rig.control, ownerDevice.device_token, email);
  return email;
}

// Registration on the page up to the two-factor panel; gives the secret shown.
async function registerOnPage(page, email, password = PASSWORD) {
  await continueWith(page, email);
  await waitPanel(page, 'a-register');
  assert.equal(await messageOf(page), 'Você tem acesso - crie sua conta.');
  await page.fill('#a-name', '  Pessoa Nova ');
  await page.fill('#a-rpass', password);
  await page.click('#a-do-register');
  await waitPanel(page, 'a-totp');
  return page.textContent('#a-secret');
}

describe('the first account', () => {
  test('register, set up the second factor from the QR, keep the codes, sign in, pair', needsHost, async () => {
    const { page, host } = await rig.device();
    const email = await invitedEmail('primeira');
    await page.fill('#a-devname', '  Notebook da Ana  ');
    const secret = await registerOnPage(page, email);

    // The picture is the QR of exactly the link's otpauth URI, and the
    // secret shown is the one inside it.
    const uri = await page.getAttribute('#a-uri', 'href');
    assert.match(uri, /^otpauth:\/\/totp\//);
    assert.equal(secretOfUri(uri), secret);
    await page.waitForFunction(
      () => document.getElementById('a-qr').complete && document.getElementById('a-qr').naturalWidth > 0,
    );
    const want = modulesOf(uri);
    const shown = await modulesShown(page, '#a-qr', want.size);
    assert.equal(shown.width, 220);
    assert.deepEqual(shown.rows, want.rows);

    await page.fill('#a-totp-code', ` ${await freshCode(secret)} `);
    await page.click('#a-do-totp');
    await waitPanel(page, 'a-codes');
    const codes = (await page.textContent('#a-codes-list')).split('\n');
    assert.equal(codes.length, 10);
    for (const c of codes) assert.match(c, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    assert.equal(await messageOf(page), '');

    await page.click('#a-codes-ok');
    await waitShell(page, 'Notebook da Ana');
    assert.equal(await page.textContent('#dev-sub'), email);
    assert.equal(await isShown(page, 'auth'), false);
    assert.equal(await host.invoke('is_paired'), true);
    // The codes work: one of them recovers the account (outside the page).
    const rec = await rig.control.post('/auth/recover', { email, password: PASSWORD, code: codes[3] });
    assert.equal(rec.body.ok, true, JSON.stringify(rec.body));
    assert.deepEqual(page.errors, []);
  });
});

describe('a low window', () => {
  test('each panel of the card opens at its top, as far down as keeps its focus in sight', needsHost, async () => {
    const { page } = await rig.device();
    await page.setViewportSize({ width: 760, height: 300 });
    const secret = await registerOnPage(page, await invitedEmail('baixa'));
    const toBottom = () =>
      page.$eval('.authcard', (c) => {
        c.scrollTop = c.scrollHeight;
        return c.scrollTop;
      });
    assert.ok((await toBottom()) > 0, 'the two-factor panel is taller than the window');
    await page.fill('#a-totp-code', await freshCode(secret));
    await page.click('#a-do-totp');
    await waitPanel(page, 'a-codes');
    // Not where the last panel was left: scrolled from the top just enough for the focused
    // "Guardei - continuar" (the panel's button) to show at the card's lower edge.
    const placed = await page.$eval('.authcard', (c) => {
      const card = c.getBoundingClientRect();
      const button = document.getElementById('a-codes-ok');
      const r = button.getBoundingClientRect();
      return {
        focused: document.activeElement === button,
        inside: r.top >= card.top && r.bottom <= card.bottom,
        atEdge: c.scrollTop === 0 || card.bottom - r.bottom < 40,
        scrolled: c.scrollTop < c.scrollHeight - c.clientHeight,
      };
    });
    assert.deepEqual(placed, { focused: true, inside: true, atEdge: true, scrolled: true });
  });
});

describe('signing in', () => {
  test('a second device signs in with password and code and pairs', needsHost, async () => {
    const email = await invitedEmail('segundo');
    const account = await registerAccount(rig.control, email, ' com brancos ');
    const { page, host } = await rig.device();
    // Typed with capitals and blanks: sent trimmed and in lower case.
    const sent = [];
    page.on('request', (r) => r.url().includes('/auth/') && sent.push(JSON.parse(r.postData())));
    await continueWith(page, `  ${email.toUpperCase()} `);
    await waitPanel(page, 'a-login');
    await page.fill('#a-pass', ' com brancos ');
    await page.fill('#a-code', await loginCode(account.secret));
    await page.fill('#a-devname', '   ');
    await page.click('#a-do-login');
    await waitShell(page, 'Meu PC');
    assert.deepEqual(
      sent.map((b) => b.email),
      [email, email],
    );
    // The password exactly as typed, blanks included.
    assert.equal(sent[1].password, ' com brancos ');
    const devices = await host.invoke('list_devices');
    assert.equal(devices.person, email);
    assert.deepEqual(
      devices.devices.map((d) => d.name),
      ['Meu PC'],
    );
  });

  test('a wrong code or password is refused with the service text and the panel stays', async () => {
    const email = await invitedEmail('errado');
    const account = await registerAccount(rig.control, email, PASSWORD);
    const { page } = await rig.device({ withHost: false });
    await continueWith(page, email);
    await waitPanel(page, 'a-login');
    const good = await freshCode(account.secret);
    const wrong = String((Number(good) + 500000) % 1000000).padStart(6, '0');
    for (const [password, code] of [
      [PASSWORD, wrong],
      ['outra-senha', good],
      [PASSWORD, ''],
    ]) {
      await page.evaluate(() => {
        document.getElementById('a-msg').textContent = '';
      });
      await page.fill('#a-pass', password);
      await page.fill('#a-code', code);
      await page.click('#a-do-login');
      const text = await waitMessageMatching(page, /./);
      assert.notEqual(text, 'falha no login');
      assert.doesNotMatch(text, /pareamento/);
      assert.deepEqual(await shownPanels(page), ['a-login']);
    }
  });

  test('the e-mail step: no at sign goes nowhere; an address without an invitation is refused at registration', async () => {
    const { page } = await rig.device({ withHost: false });
    let asked = 0;
    page.on('request', (r) => r.url().includes('/auth/') && asked++);
    await continueWith(page, 'sem-arroba.exemplo.com');
    await waitMessage(page, 'informe um e-mail válido');
    assert.equal(asked, 0);
    // The owner's address leads to the login.
    await continueWith(page, 'Dona@Exemplo.com');
    await waitPanel(page, 'a-login');
    assert.equal(await messageOf(page), '');

    // The service does not tell who is invited: any address without an
    // account reaches the registration, and the refusal comes there.
    const other = await rig.device({ withHost: false });
    await continueWith(other.page, 'ninguem@exemplo.com');
    await waitPanel(other.page, 'a-register');
    assert.equal(await messageOf(other.page), 'Você tem acesso - crie sua conta.');
    await other.page.fill('#a-name', 'Ninguém');
    await other.page.fill('#a-rpass', PASSWORD);
    await other.page.click('#a-do-register');
    await waitMessage(other.page, 'este e-mail não tem convite; peça um convite ao dono');
    assert.deepEqual(await shownPanels(other.page), ['a-register']);
  });

  test('a status reply that says the address is not invited keeps the e-mail step', async () => {
    const { page } = await rig.device({ withHost: false });
    await page.route('**/auth/status', (route) =>
      route.fulfill({ contentType: 'application/json', body: '{"registered":false,"invited":false}' }),
    );
    await continueWith(page, 'ninguem@exemplo.com');
    await waitMessage(page, 'Este e-mail não tem convite. Peça um convite ao dono.');
    assert.deepEqual(await shownPanels(page), ['a-email-step']);
  });
});

describe('a forgotten password', () => {
  test('reset with the second factor signs in with the new password', needsHost, async () => {
    const email = await invitedEmail('esqueceu');
    const account = await registerAccount(rig.control, email, PASSWORD);
    const earlier = await pairOutside(rig.control, account);
    const { page } = await rig.device();
    await continueWith(page, email);
    await waitPanel(page, 'a-login');
    await page.click('#a-forgot-link');
    await waitPanel(page, 'a-forgot');
    // Too short: the service's rule, shown as it says it.
    await page.fill('#a-fcode', await freshCode(account.secret));
    await page.fill('#a-fpass', 'curta');
    await page.click('#a-do-forgot');
    const refused = await waitMessageMatching(page, /./);
    assert.notEqual(refused, 'falha ao redefinir');
    assert.deepEqual(await shownPanels(page), ['a-forgot']);

    await page.fill('#a-fpass', 'nova-senha-boa');
    await page.click('#a-do-forgot');
    await waitShell(page, 'Meu PC');
    // Every device of the account was signed out, and the page says so; this
    // one is paired again.
    await waitDialogs(page);
    assert.deepEqual(page.dialogs, [{ type: 'alert', message: DEVICES_SIGNED_OUT }]);
    assert.equal((await rig.control.get('/devices', earlier.device_token)).status, 401);
    // The old password no longer signs in, the new one does.
    // One unspent code for both: a refused password does not spend it.
    const code = await freshCode(account.secret);
    const old = await rig.control.post('/auth/login', { email, password: PASSWORD, code });
    assert.equal(old.body.ok, false);
    const fresh = await rig.control.post('/auth/login', { email, password: 'nova-senha-boa', code });
    assert.equal(fresh.body.ok, true, JSON.stringify(fresh.body));
    assert.ok(fresh.body.token);
  });
});

describe('a lost authenticator', () => {
  test('a recovery code sets up a new second factor and signs in', needsHost, async () => {
    const email = await invitedEmail('perdeu');
    const account = await registerAccount(rig.control, email, PASSWORD);
    const earlier = await pairOutside(rig.control, account);
    const { page } = await rig.device();
    await continueWith(page, email);
    await waitPanel(page, 'a-login');
    await page.click('#a-lost-link');
    await waitPanel(page, 'a-recover');
    await page.fill('#a-rec-pass', PASSWORD);
    await page.fill('#a-rec-code', ` ${account.recoveryCodes[0].toLowerCase()} `);
    await page.click('#a-do-recover');
    await waitPanel(page, 'a-totp');
    assert.equal(await messageOf(page), 'Recadastre o autenticador com o novo QR/segredo.');
    const secret = await page.textContent('#a-secret');
    assert.notEqual(secret, account.secret);
    await page.fill('#a-totp-code', await freshCode(secret));
    await page.click('#a-do-totp');
    await waitPanel(page, 'a-codes');
    await page.click('#a-codes-ok');
    await waitShell(page, 'Meu PC');
    await waitDialogs(page);
    assert.deepEqual(page.dialogs, [{ type: 'alert', message: DEVICES_SIGNED_OUT }]);
    assert.equal((await rig.control.get('/devices', earlier.device_token)).status, 401);
    // The old factor is gone; the used recovery code does not work twice.
    const again = await rig.control.post('/auth/recover', {
      email,
      password: PASSWORD,
      code: account.recoveryCodes[0],
    });
    assert.equal(again.body.ok, false);
  });

  test('an unknown recovery code is refused and the panel stays', async () => {
    const email = await invitedEmail('semcodigo');
    await registerAccount(rig.control, email, PASSWORD);
    const { page } = await rig.device({ withHost: false });
    await continueWith(page, email);
    await waitPanel(page, 'a-login');
    await page.click('#a-lost-link');
    await page.fill('#a-rec-pass', PASSWORD);
    await page.fill('#a-rec-code', 'AAAA-BBBB');
    await page.click('#a-do-recover');
    const text = await waitMessageMatching(page, /./);
    assert.notEqual(text, 'falha na recuperação');
    assert.deepEqual(await shownPanels(page), ['a-recover']);
  });
});

describe('a refused login after the recovery codes', () => {
  test('leads to the login panel, where a fresh code signs in', needsHost, async () => {
    const { page } = await rig.device();
    const email = await invitedEmail('recusado');
    const secret = await registerOnPage(page, email);
    await page.fill('#a-totp-code', await freshCode(secret));
    await page.click('#a-do-totp');
    await waitPanel(page, 'a-codes');
    // Meanwhile the password changes elsewhere: the login that ends the
    // registration is refused.
    const reset = await rig.control.post('/auth/reset-password', {
      email,
      code: await freshCode(secret, { grantsLogin: true }),
      password: 'trocada-fora',
    });
    assert.equal(reset.body.ok, true, JSON.stringify(reset.body));
    await page.click('#a-codes-ok');
    await waitPanel(page, 'a-login');
    assert.equal(await messageOf(page), 'conta criada - faça login');
    await page.fill('#a-pass', 'trocada-fora');
    await page.fill('#a-code', await loginCode(secret));
    await page.click('#a-do-login');
    await waitShell(page, 'Meu PC');
  });
});

// An address on loopback where nothing listens (a port the system gave and took back).
async function deadAddress() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

const noService = (base) =>
  `nenhum serviço de controle responde em ${base} — instale e inicie o tovara-control ` +
  '(sudo systemctl enable --now tovara-control) ou abra o programa com TOVARA_WORKER ' +
  'apontando para o serviço da sua organização';

describe('requests without a usable reply', () => {
  // An installed program whose control service was never installed or started.
  test('no control service at the address: the card names it and what to do', async () => {
    const base = await deadAddress();
    const { page } = await rig.device({ withHost: false, service: base });
    await continueWith(page, 'dona@exemplo.com');
    assert.equal(await waitMessageMatching(page, /^nenhum serviço de controle responde em /), noService(base));
    assert.deepEqual(await shownPanels(page), ['a-email-step']);
  });

  const cases = [
    ['no connection', (route) => route.abort('connectionrefused'), (base) => noService(base)],
    [
      'an HTML error page',
      (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<html>bad gateway</html>' }),
      () => /^sem resposta do serviço: ./,
    ],
  ];
  for (const [what, answer, expected] of cases) {
    test(`say so in the message line: ${what}`, async () => {
      const { page } = await rig.device({ withHost: false });
      await page.route('**/auth/status', answer);
      await continueWith(page, 'dona@exemplo.com');
      const want = expected(rig.control.url);
      const text = await waitMessageMatching(page, /^(sem resposta do serviço: |nenhum serviço de controle)/);
      if (want instanceof RegExp) assert.match(text, want);
      else assert.equal(text, want);
      assert.deepEqual(await shownPanels(page), ['a-email-step']);
    });
  }

  test('a refusal with an error status is judged by its body', async () => {
    const { page } = await rig.device({ withHost: false });
    await page.route('**/auth/status', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: '{"registered":true}' }),
    );
    await continueWith(page, 'dona@exemplo.com');
    await waitPanel(page, 'a-login');
  });
});

describe('the two-factor secret', () => {
  // A secret as the service gives it, in a card as narrow as the window lets
  // it be: groups of four that a line never breaks.
  for (const secret of ['JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', 'ABCDEFGHIJ', 'XYZ']) {
    test(`${secret.length} characters`, async () => {
      const { page } = await rig.device({ withHost: false });
      await page.setViewportSize({ width: 360, height: 700 });
      await page.route('**/auth/status', (route) =>
        route.fulfill({ contentType: 'application/json', body: '{"registered":false,"invited":true}' }),
      );
      await page.route('**/auth/register', (route) =>
        route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({ ok: true, totp_uri: `otpauth://totp/Tovara:a?secret=${secret}`, totp_secret: secret }),
        }),
      );
      await continueWith(page, 'x@exemplo.com');
      await waitPanel(page, 'a-register');
      await page.fill('#a-rpass', PASSWORD);
      await page.click('#a-do-register');
      await waitPanel(page, 'a-totp');
      const shown = await page.$eval('#a-secret', (box) => ({
        text: box.textContent,
        groups: [...box.children].map((g) => {
          // The line boxes the group's text lies on.
          const range = document.createRange();
          range.selectNodeContents(g);
          return {
            text: g.textContent,
            lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
            top: g.getBoundingClientRect().top,
          };
        }),
      }));
      assert.equal(shown.text, secret);
      const want = secret.match(/.{1,4}/g);
      assert.deepEqual(
        shown.groups.map((g) => g.text),
        want,
      );
      for (const g of shown.groups) assert.equal(g.lines, 1, `group ${g.text} is broken across lines`);
      if (secret.length > 20) {
        // Narrow enough that the groups take more than one line.
        assert.ok(new Set(shown.groups.map((g) => Math.round(g.top))).size > 1, JSON.stringify(shown.groups));
      }
    });
  }
});

describe('the two-factor picture and link', () => {
  const cases = [
    ['javascript:alert(1)', null],
    ['https://exemplo.com/x', null],
    ['', null],
    ['otpauth://totp/Tovara:a?secret=ABC', 'otpauth://totp/Tovara:a?secret=ABC'],
  ];
  for (const [uri, href] of cases) {
    test(`a URI ${JSON.stringify(uri)} gives the link ${href ? 'that target' : 'no target'}`, async () => {
      const { page } = await rig.device({ withHost: false });
      await page.route('**/auth/status', (route) =>
        route.fulfill({ contentType: 'application/json', body: '{"registered":false,"invited":true}' }),
      );
      await page.route('**/auth/register', (route) =>
        route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({ ok: true, totp_uri: uri, totp_secret: 'SEGREDO' }),
        }),
      );
      await continueWith(page, 'x@exemplo.com');
      await waitPanel(page, 'a-register');
      await page.fill('#a-rpass', PASSWORD);
      await page.click('#a-do-register');
      await waitPanel(page, 'a-totp');
      assert.equal(await page.getAttribute('#a-uri', 'href'), href);
      assert.equal(await page.textContent('#a-secret'), 'SEGREDO');
      // An empty text cannot be drawn: the picture stays empty, the rest serves.
      if (uri === '') assert.equal(await page.getAttribute('#a-qr', 'src'), null);
      else assert.match(await page.getAttribute('#a-qr', 'src'), /^data:image\/png;base64,/);
    });
  }
});

describe('Google sign-in', () => {
  test('a failure of the sign-in command is shown after "Google: "', async () => {
    const { page } = await rig.device({ withHost: false });
    await page.click('#a-google');
    await waitMessage(page, 'Google: sem ponte com o programa');
    assert.deepEqual(await shownPanels(page), ['a-email-step']);
  });

  test(
    'a build without the Google client says so at once, under the button',
    { skip: needsHost.skip || (BUILT_WITH_GOOGLE_CLIENT && 'this build has a Google client') },
    async () => {
      const { page } = await rig.device();
      await page.click('#a-google');
      await waitMessage(page, 'Google: login Google não configurado neste build');
      const button = await page.locator('#a-google').boundingBox();
      const line = await page.locator('#a-msg').boundingBox();
      assert.ok(line.y >= button.y + button.height, `message at ${line.y}, button ends at ${button.y + button.height}`);
      assert.deepEqual(await shownPanels(page), ['a-email-step']);
    },
  );

  test("the browser's answer goes to the service unchanged, and its refusal is shown", needsHost, async () => {
    const { page } = await rig.device();
    // The person's part in the browser cannot run here: the command's
    // answer is the one it would hand over.
    const reply = { code: 'codigo-do-google', code_verifier: 'v'.repeat(43), redirect_uri: 'http://127.0.0.1:4567/' };
    let release;
    const browserDone = new Promise((r) => {
      release = r;
    });
    await page.route('**/__ipc/**', async (route) => {
      if (JSON.parse(route.request().postData()).cmd !== 'google_login') return route.continue();
      await browserDone;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: reply }) });
    });
    const sent = page.waitForRequest((r) => r.url().endsWith('/auth/google'));
    await page.click('#a-google');
    // While the person is in the browser.
    await waitMessage(page, 'abrindo o Google no navegador - conclua por la e volte…');
    release();
    assert.deepEqual(JSON.parse((await sent).postData()), reply);
    // This service has no Google settings: it refuses, with its own text.
    const text = await waitMessageMatching(page, /^(?!abrindo)./);
    assert.notEqual(text, 'falha no login Google');
    assert.doesNotMatch(text, /^Google: /);
    assert.deepEqual(await shownPanels(page), ['a-email-step']);
  });
});
