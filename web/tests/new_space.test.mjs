// A space made in the wizard is one change for the grid: its card never shows a state the
// person did not leave it in (created, its folder not stored yet), even when the status
// poll answers between the wizard's steps, and the wizard closes on the finished list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HAVE_IPC_HOST, startRig } from './support/session.mjs';
import { registerAccount } from './support/control.mjs';
import { commandsSent } from './support/card.mjs';
import { pairedDevice, makeTree, eventually } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';

let rig;
let dev;
let local;
let nas;
before(async () => {
  if (skip) return;
  rig = await startRig();
  const account = await registerAccount(rig.control, 'ana@exemplo.com', 'senha-da-ana-1');
  dev = await pairedDevice(rig, account, 'PC da Ana');
  nas = await makeTree({}, 'tovara-web-nas-');
  local = await makeTree({ 'a/um.txt': 'um' }, 'tovara-web-local-');
  await dev.host.invoke('add_connection', { kind: 'nas', label: 'NAS da casa', token: '', nasRoot: nas.root });
});
after(async () => {
  await rig?.close();
  await local?.remove();
  await nas?.remove();
});

// Holds the page's set_space_path until a status poll asked after create_space has been
// answered: the order a loaded machine gives, made certain.
function pollBetweenTheSteps(host) {
  const forward = host.forward.bind(host);
  let created = false;
  let answered;
  const polled = new Promise((resolve) => (answered = resolve));
  host.forward = async (body) => {
    const { cmd } = JSON.parse(body);
    if (cmd === 'set_space_path' && created) await polled;
    const createdBefore = created;
    const reply = await forward(body);
    if (cmd === 'create_space') created = true;
    if (cmd === 'sync_status' && createdBefore) answered();
    return reply;
  };
  return () => (host.forward = forward);
}

test('a new card shows its folder from its first drawing, the wizard closing on it', { skip }, async () => {
  const { page, host } = dev;
  await page.evaluate(() => {
    // Every card of "Notas" drawn from now on, and what the grid held when the wizard closed.
    window.__notas = [];
    const note = () => {
      const card = [...document.querySelectorAll('#grid .space')].find(
        (c) => c.querySelector('h3').textContent === 'Notas',
      );
      if (!card) return;
      const seen = `${card.querySelector('.path').textContent} | ${card.querySelector('.meta > span').textContent}`;
      if (window.__notas[window.__notas.length - 1] !== seen) window.__notas.push(seen);
    };
    new MutationObserver(note).observe(document.getElementById('grid'), { childList: true, subtree: true });
    new MutationObserver(() => {
      if (!document.getElementById('modal').classList.contains('on') && window.__atClose === undefined) {
        window.__atClose = window.__notas.slice();
      }
    }).observe(document.getElementById('modal'), { attributes: true });
  });
  const restore = pollBetweenTheSteps(host);
  try {
    await page.click('#new-sync');
    await page.click('[data-who=self]');
    await page.click('#wiz .opt:has(b:text-is("NAS da casa"))');
    await page.fill('#w-name', 'Notas');
    await page.click('#w-next');
    await page.fill('#w-local', local.root);
    await page.click('#w-next');
    await page.waitForSelector('#w-fols .fol');
    await page.click('#w-finish');
    await page.waitForFunction(() => window.__atClose !== undefined, null, { timeout: 30000 });
  } finally {
    restore();
  }
  const want = `📁 ${local.root} | pausado - revisar e ativar`;
  assert.deepEqual(await page.evaluate(() => window.__atClose), [want], 'the card as the wizard closed');
  // Two more polls after it: they draw the same card.
  const polls = await commandsSent(page, 'sync_status');
  await eventually(async () => (await commandsSent(page, 'sync_status')) >= polls + 2, 'two more status polls');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await page.evaluate(() => window.__notas), [want], 'every drawing of the card');
});
