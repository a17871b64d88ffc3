// The control service out of reach is said in the status bar, with its address, within a
// minute, on a computer that sits idle: the engine's periodic refresh finds it, with no
// action of the person and no view that asks the service itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { registerAccount } from './support/control.mjs';
import { pairedDevice } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';

let rig;
before(async () => {
  if (skip) return;
  rig = await startRig();
});
after(async () => {
  await rig?.close();
});

test('an idle computer says within a minute that the service is out of reach', { skip }, async () => {
  const account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  // The engine's background work runs as in the window: the tick, every 15 s.
  const { page, host } = await pairedDevice(rig, account, 'PC da Ana', { hostArgs: ['--background'] });
  await page.waitForFunction(() => document.getElementById('state').textContent === 'ocioso');
  assert.equal(await page.isVisible('#service'), false);
  // Pairing reached the service.
  assert.equal((await host.invoke('sync_status')).service, null);
  const service = rig.control.url;
  await rig.control.stop();
  const stopped = Date.now();
  // Within a minute, and a few seconds for the page's own poll.
  await page.waitForFunction(() => !document.getElementById('service').classList.contains('hidden'), null, {
    timeout: 63000,
  });
  const seconds = (Date.now() - stopped) / 1000;
  assert.match(
    await page.textContent('#service'),
    /^⚠ serviço inacessível: rede GET \/spaces: sem conexão com o serviço em /,
  );
  assert.ok((await page.textContent('#service')).includes(service), await page.textContent('#service'));
  assert.ok(seconds <= 63, `${seconds} s`);
  assert.equal(await page.textContent('#state'), 'ocioso', 'idle all the while');
});
