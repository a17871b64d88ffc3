// The shell: entering it, the navigation, the status bar and its one poller,
// on the real command layer and engine.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startOwnedRig, HAVE_IPC_HOST } from './support/session.mjs';
import { tempFolder } from './support/temp.mjs';
import { commandsSent, isShown, signInOnPage, waitDialogs, waitShown, WAIT_MS } from './support/card.mjs';

const needsHost = { skip: !HAVE_IPC_HOST && 'the command test host is not built' };
const PASSWORD = 'senha-forte-1';
const VIEWS = ['spaces', 'connections', 'devices', 'invites', 'convidar', 'settings', 'help'];

let rig;
let newAccount;
before(async () => {
  ({ rig, newAccount } = await startOwnedRig(PASSWORD, 'shell'));
});
after(async () => {
  await rig?.close();
});

const shownViews = (page) =>
  page.evaluate(
    (views) => views.filter((v) => !document.getElementById('view-' + v).classList.contains('hidden')),
    VIEWS,
  );
const selectedNav = (page) => page.evaluate(() => [...document.querySelectorAll('.nav.on')].map((n) => n.dataset.nav));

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
    await signInOnPage(page, account, 'Mesa');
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
    await signInOnPage(page, account);
    assert.deepEqual(await shownViews(page), ['spaces']);
    assert.deepEqual(await selectedNav(page), ['spaces']);
    for (const v of VIEWS) {
      await page.click(`.nav[data-nav="${v}"] span:nth-child(2)`);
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

  test('a view shows from its top, wherever the last one was scrolled to', needsHost, async () => {
    const account = await newAccount();
    const { page } = await rig.device();
    await signInOnPage(page, account);
    // A window so low that the settings are taller than the view's area.
    await page.setViewportSize({ width: 900, height: 300 });
    await page.click('.nav[data-nav="help"]');
    const main = () => page.$eval('.main', (m) => ({ top: m.scrollTop, overflows: m.scrollHeight > m.clientHeight }));
    assert.ok(
      (await page.$eval('.main', (m) => {
        m.scrollTop = m.scrollHeight;
        return m.scrollTop;
      })) > 0,
    );
    await page.click('.nav[data-nav="settings"]');
    assert.deepEqual(await main(), { top: 0, overflows: true });
  });
});

describe('the status bar', () => {
  test('shows the engine idle, then its failure after "Sincronizar agora"', needsHost, async () => {
    // An engine that finds no rclone fails its round with that text.
    const empty = tempFolder('tovara-web-norclone-');
    const account = await newAccount();
    const { page } = await rig.device({
      hostEnv: { PATH: empty, TOVARA_RCLONE: path.join(empty, 'rclone') },
    });
    await signInOnPage(page, account);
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
    await signInOnPage(page, account);
    // The entry's own refresh, then the poller alone: three in nine seconds.
    const polls = async () => {
      const before = await commandsSent(page, 'sync_status');
      await page.clock.runFor(9000);
      return (await commandsSent(page, 'sync_status')) - before;
    };
    assert.equal(await commandsSent(page, 'sync_status'), 1);
    assert.equal(await polls(), 3);

    // Disconnect and sign in again, twice: still one timer.
    for (const name of ['Segunda entrada', 'Terceira entrada']) {
      await page.click('.nav[data-nav="settings"]');
      const asked = page.dialogs.length + 1;
      await page.click('#s-logout');
      await waitDialogs(page, asked);
      await waitShown(page, 'auth');
      // The poller runs on behind the card.
      assert.equal(await polls(), 3);
      await signInOnPage(page, account, name);
      assert.equal(await polls(), 3);
    }
  });

  test('a page that starts hidden (the program at login) asks for no status until it is shown', needsHost, async () => {
    const account = await newAccount();
    const { page } = await rig.device({ clock: true });
    await signInOnPage(page, account);
    // The program again, started in the tray: its page loads in a window nobody sees.
    await page.addInitScript(() => {
      let state = 'hidden';
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' });
      globalThis.__showWindow = () => {
        state = 'visible';
        document.dispatchEvent(new Event('visibilitychange'));
      };
    });
    await page.reload();
    await waitShown(page, 'app');
    await page.clock.runFor(9000);
    assert.equal(await commandsSent(page, 'sync_status'), 0);
    // Shown: it asks at once, then every 3 s.
    await page.evaluate(() => globalThis.__showWindow());
    assert.equal(await commandsSent(page, 'sync_status'), 1);
    await page.clock.runFor(6000);
    assert.equal(await commandsSent(page, 'sync_status'), 3);
  });

  test('"Sincronizar agora" refreshes once more 1500 ms after the command answered', needsHost, async () => {
    const account = await newAccount();
    const { page } = await rig.device({ clock: true });
    await signInOnPage(page, account);
    // Right after a poll, so the next one is 3 s away.
    await page.clock.runFor(3000);
    const base = await commandsSent(page, 'sync_status');
    const answered = page.waitForResponse(
      (r) => r.url().includes('/__ipc/') && r.request().postData().includes('"sync_now"'),
    );
    await page.click('#sync-now');
    await answered;
    // Step the clock until the extra refresh goes out; it must be the only
    // one before the poller's next turn.
    let at = null;
    for (let t = 100; t <= 2900 && at === null; t += 100) {
      await page.clock.runFor(100);
      if ((await commandsSent(page, 'sync_status')) > base) at = t;
    }
    assert.ok(at !== null && at >= 1500 && at <= 1700, `extra refresh after ${at} ms`);
    assert.equal(await commandsSent(page, 'sync_status'), base + 1);
  });

  test(
    'draws each record as text: detail, last round, locks, conflicts; the grid only on the spaces view',
    needsHost,
    async () => {
      const account = await newAccount();
      const { page } = await rig.device({ clock: true });
      await signInOnPage(page, account);
      // The engine's own first answer drawn: none still on its way could land
      // after, and over, the test's first record.
      await page.waitForFunction(() => document.getElementById('state').textContent !== '…');
      // From here the engine's records are the test's, one per poll.
      let next = null;
      await page.route('**/__ipc/**', async (route) => {
        if (next && JSON.parse(route.request().postData()).cmd === 'sync_status') {
          await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: next }) });
        } else {
          await route.continue();
        }
      });
      const base = {
        state: 'ocioso',
        detail: null,
        last: null,
        last_changes: 0,
        conflicts: [],
        held: [],
        readonly: [],
        spaces: [],
        paired: true,
      };
      const space = (name) => ({
        id: 'id-' + name,
        name,
        kind: 'pessoal',
        members: [],
        configured: false,
        local_path: null,
        activated: false,
        pending: null,
        progress: null,
        backend_kind: 'nas',
      });
      const poll = async (record) => {
        next = { ...base, ...record };
        const before = await commandsSent(page, 'sync_status');
        await page.clock.runFor(3000);
        await page.waitForFunction(
          (n) => globalThis.__tovaraCommandsSent.filter((c) => c === 'sync_status').length > n,
          before,
        );
        await page.waitForFunction((want) => document.getElementById('state').textContent === want, record.expectState);
      };
      const shown = () =>
        page.evaluate(() => ({
          state: document.getElementById('state').textContent,
          last: document.getElementById('last').textContent,
          locks: document.getElementById('locks').textContent,
          conflicts: [...document.querySelectorAll('#conflicts li')].map((li) => li.textContent),
          conflictsShown: !document.getElementById('conflicts').classList.contains('hidden'),
          grid: document.getElementById('grid').textContent,
          markup: document.querySelectorAll('.statusbar img, #locks img, #conflicts img').length,
        }));

      await poll({
        state: 'sincronizando',
        detail: 'Fotos',
        held: ['s1::docs'],
        // The space by its name; one the record does not list, by its id.
        conflicts: ['[id-Fotos] a.txt', '[s9] b.txt'],
        spaces: [space('Fotos')],
        expectState: 'sincronizando - Fotos',
      });
      let s = await shown();
      assert.equal(s.last, '');
      assert.equal(s.locks, 'editando: s1::docs');
      assert.deepEqual(s.conflicts, ['Fotos: a.txt', 's9: b.txt']);
      assert.equal(s.conflictsShown, true);
      assert.match(s.grid, /Fotos/);

      await poll({
        state: 'ocioso',
        last: 1765900000,
        last_changes: 4,
        readonly: ['s2::x'],
        expectState: 'ocioso',
        spaces: [space('Fotos')],
      });
      s = await shown();
      assert.match(s.last, /^· última: \S.* \(4 mud\.\)$/);
      assert.equal(s.locks, '🔒 só-leitura: s2::x');
      assert.deepEqual(s.conflicts, []);
      assert.equal(s.conflictsShown, false);

      const evil = '<img src=x onerror="document.title=1">';
      await poll({
        state: 'erro',
        detail: evil,
        conflicts: [evil],
        held: [evil],
        expectState: 'erro - ' + evil,
        spaces: [space('Fotos')],
      });
      s = await shown();
      assert.equal(s.markup, 0);
      assert.deepEqual(s.conflicts, [evil]);

      // Another view: the grid and the list stay as they were.
      await page.click('.nav[data-nav="connections"]');
      await poll({ state: 'ocioso', spaces: [space('Documentos')], expectState: 'ocioso' });
      assert.match((await shown()).grid, /Fotos/);
      assert.doesNotMatch((await shown()).grid, /Documentos/);
      // Back on the spaces view, the next record redraws it.
      await page.click('.nav[data-nav="spaces"]');
      // Its own load first (the engine has no spaces for this account).
      await page.waitForFunction(() => !/Fotos/.test(document.getElementById('grid').textContent));
      await poll({ state: 'ocioso', detail: '', spaces: [space('Documentos')], expectState: 'ocioso' });
      await page.waitForFunction(() => /Documentos/.test(document.getElementById('grid').textContent));
      assert.notEqual(await page.title(), '1');
    },
  );
});
