// The shell: entering it, the navigation, the status bar and its one poller,
// on the real command layer and engine.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startRig, HAVE_IPC_HOST } from './support/session.mjs';
import { admitEmail, pairOutside, registerAccount } from './support/control.mjs';
import { totpCode } from './support/totp.mjs';
import { isShown, recordCommands, signInOnPage, waitDialogs, waitShown, WAIT_MS } from './support/card.mjs';

const needsHost = { skip: !HAVE_IPC_HOST && 'the command test host is not built' };
const PASSWORD = 'senha-forte-1';
const VIEWS = ['spaces', 'connections', 'devices', 'invites', 'convidar', 'settings', 'help'];

let rig;
let ownerDevice;
before(async () => {
  rig = await startRig();
  const owner = await registerAccount(rig.control, 'dona@exemplo.com', PASSWORD);
  ownerDevice = await pairOutside(rig.control, owner);
});
after(async () => {
  await rig?.close();
});

let serial = 0;
async function newAccount() {
  const email = `shell${++serial}@exemplo.com`;
  await admitEmail(rig.control, ownerDevice.device_token, email);
  return registerAccount(rig.control, email, PASSWORD);
}

const shownViews = (page) =>
  page.evaluate((views) => views.filter((v) => !document.getElementById('view-' + v).classList.contains('hidden')), VIEWS);
const selectedNav = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.nav.on')].map((n) => n.dataset.nav));

async function waitText(page, id, re) {
  await page.waitForFunction(
    ([el, src]) => new RegExp(src).test(document.getElementById(el).textContent),
    [id, re.source],
    { timeout: WAIT_MS },
  );
  return page.textContent('#' + id);
}

describe('start-up', () => {
  test('neither the card nor the shell shows before the program has answered', needsHost, async () => {
    const account = await newAccount();
    const { page, host } = await rig.device();
    await signInOnPage(page, account, totpCode, 'Mesa');
    // The page again, with its question to the program held back.
    let release;
    const held = new Promise((r) => {
      release = r;
    });
    await page.route('**/__ipc/**', async (route) => {
      if (JSON.parse(route.request().postData()).cmd === 'is_paired') await held;
      await route.continue();
    });
    await page.reload();
    await page.waitForFunction(() => document.getElementById('a-continue') !== null);
    assert.equal(await isShown(page, 'auth'), false);
    assert.equal(await isShown(page, 'app'), false);
    release();
    // Paired: straight into the shell, with the device's name and account.
    await waitShown(page, 'app');
    await page.waitForFunction(() => document.getElementById('dev-name').textContent === 'Mesa');
    assert.equal(await page.textContent('#dev-sub'), account.email);
    assert.equal(await isShown(page, 'auth'), false);
    assert.equal(await host.invoke('is_paired'), true);
  });
});

describe('navigation', () => {
  test('each entry shows its view alone and marks itself; icon and counter count for it', needsHost, async () => {
    const account = await newAccount();
    const { page } = await rig.device();
    await signInOnPage(page, account, totpCode);
    assert.deepEqual(await shownViews(page), ['spaces']);
    assert.deepEqual(await selectedNav(page), ['spaces']);
    for (const v of VIEWS) {
      await page.click(`.nav[data-nav="${v}"] span:last-child`);
      assert.deepEqual(await shownViews(page), [v]);
      assert.deepEqual(await selectedNav(page), [v]);
    }
    // The counter of "Convites", and an icon.
    await page.evaluate(() => document.getElementById('inv-badge').classList.remove('hidden'));
    await page.click('#inv-badge');
    assert.deepEqual(await shownViews(page), ['invites']);
    await page.click('.nav[data-nav="help"] .ic');
    assert.deepEqual(await shownViews(page), ['help']);
    // The logo and the device block are no entries.
    await page.click('.side .logo');
    await page.click('.side .dev');
    assert.deepEqual(await shownViews(page), ['help']);
    assert.deepEqual(page.errors, []);
  });
});

describe('the status bar', () => {
  test('shows the engine idle, then its failure after "Sincronizar agora"', needsHost, async () => {
    // An engine that finds no rclone fails its round with that text.
    const empty = await mkdtemp(path.join(os.tmpdir(), 'tovara-web-norclone-'));
    const account = await newAccount();
    const { page } = await rig.device({
      hostEnv: { PATH: empty, TOVARA_RCLONE: path.join(empty, 'rclone') },
    });
    await signInOnPage(page, account, totpCode);
    assert.equal(await waitText(page, 'state', /^ocioso$/), 'ocioso');
    assert.equal(await page.textContent('#last'), '');
    assert.equal(await page.textContent('#locks'), '');
    assert.equal(await isShown(page, 'conflicts'), false);
    await page.click('#sync-now');
    const text = await waitText(page, 'state', /^erro - /);
    assert.match(text, /rclone/);
  });

  test('one poller every 3 s for the page life, also after leaving and entering again', needsHost, async () => {
    const account = await newAccount();
    const { page } = await rig.device({ clock: true });
    const cmds = recordCommands(page);
    await signInOnPage(page, account, totpCode);
    await waitCalls(page, cmds, 'sync_status', 1); // the entry's own refresh
    const poll = async () => {
      const before = cmds.count('sync_status');
      await page.clock.runFor(9000);
      await waitCalls(page, cmds, 'sync_status', before + 3);
      // No more than three: one timer.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      return cmds.count('sync_status') - before;
    };
    assert.equal(await poll(), 3);

    // Disconnect and sign in again: still one timer.
    await page.click('.nav[data-nav="settings"]');
    await page.click('#s-logout');
    await waitDialogs(page);
    await waitShown(page, 'auth');
    await signInOnPage(page, account, totpCode, 'Meu PC');
    assert.equal(await poll(), 3);
  });

  test('"Sincronizar agora" refreshes once more 1500 ms after the command answered', needsHost, async () => {
    const account = await newAccount();
    const { page } = await rig.device({ clock: true });
    const cmds = recordCommands(page);
    await signInOnPage(page, account, totpCode);
    await waitCalls(page, cmds, 'sync_status', 1);
    // Just after a poll, so the next one is 3 s away.
    await page.clock.runFor(3000);
    await waitCalls(page, cmds, 'sync_status', 2);
    const answered = page.waitForResponse((r) => r.url().includes('/__ipc/') && r.request().postData().includes('"sync_now"'));
    await page.click('#sync-now');
    await answered;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const before = cmds.count('sync_status');
    await page.clock.runFor(1400);
    assert.equal(cmds.count('sync_status'), before);
    await page.clock.runFor(200);
    await waitCalls(page, cmds, 'sync_status', before + 1);
  });
});

async function waitCalls(page, cmds, cmd, n) {
  const deadline = Date.now() + WAIT_MS;
  while (cmds.count(cmd) < n) {
    if (Date.now() > deadline) throw new Error(`${cmd} called ${cmds.count(cmd)} times, not ${n}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
