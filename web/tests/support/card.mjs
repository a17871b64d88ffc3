// Reading and driving the sign-in card and the shell the way a person does.
import { loginCode } from './totp.mjs';

export const PANELS = ['a-email-step', 'a-login', 'a-register', 'a-totp', 'a-codes', 'a-recover', 'a-forgot'];
// How long a step a person waits for may take: a sign-in hashes its password at the
// service, and the page tests run many files at once beside a compiler, so a step of
// under a second alone can take many seconds on a busy machine. Every wait of the
// page's tests, and their pages' own default, is this long.
export const WAIT_MS = 45000;

// The ids of the card's panels that are shown now.
export function shownPanels(page) {
  return page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).classList.contains('hidden')), PANELS);
}

export async function waitPanel(page, id) {
  await page.waitForFunction(
    ([want, ids]) => ids.every((p) => document.getElementById(p).classList.contains('hidden') === (p !== want)),
    [id, PANELS],
    { timeout: WAIT_MS },
  );
}

export const messageOf = (page) => page.textContent('#a-msg');

export async function waitMessage(page, text, id = 'a-msg') {
  try {
    await page.waitForFunction(([want, el]) => document.getElementById(el).textContent === want, [text, id], {
      timeout: WAIT_MS,
    });
  } catch (e) {
    const now = await page.textContent('#' + id);
    throw new Error(`#${id} never read ${JSON.stringify(text)}; it reads ${JSON.stringify(now)}`);
  }
}

export async function waitMessageMatching(page, re, id = 'a-msg') {
  await page.waitForFunction(
    ([src, flags, el]) => new RegExp(src, flags).test(document.getElementById(el).textContent),
    [re.source, re.flags, id],
    { timeout: WAIT_MS },
  );
  return page.textContent('#' + id);
}

export async function waitShown(page, id) {
  await page.waitForFunction((el) => !document.getElementById(el).classList.contains('hidden'), id, {
    timeout: WAIT_MS,
  });
}

export const isShown = (page, id) =>
  page.evaluate((el) => !document.getElementById(el).classList.contains('hidden'), id);

// The e-mail step: type the address and press "Continuar".
export async function continueWith(page, email) {
  await page.fill('#a-email', email);
  await page.click('#a-continue');
}

// The shell is shown with its device block filled in.
export async function waitShell(page, deviceName) {
  await waitShown(page, 'app');
  await page.waitForFunction((name) => document.getElementById('dev-name').textContent === name, deviceName, {
    timeout: WAIT_MS,
  });
}

// Signs in on the page's login panel with an existing account and waits
// for the shell.
export async function signInOnPage(page, account, deviceName = 'Meu PC') {
  await continueWith(page, account.email);
  await waitPanel(page, 'a-login');
  await page.fill('#a-pass', account.password);
  await page.fill('#a-code', await loginCode(account.secret));
  await page.fill('#a-devname', deviceName);
  await page.click('#a-do-login');
  await waitShell(page, deviceName);
}

// How many times the page has sent command `cmd` so far.
export const commandsSent = (page, cmd) =>
  page.evaluate((c) => globalThis.__tovaraCommandsSent.filter((x) => x === c).length, cmd);

// Waits, up to a deadline, until the page has shown `n` dialogs.
export async function waitDialogs(page, n = 1) {
  const deadline = Date.now() + WAIT_MS;
  while (page.dialogs.length < n) {
    if (Date.now() > deadline) throw new Error(`no dialog within ${WAIT_MS} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
  // One round trip: the handler that asked has run on from the answer.
  await page.evaluate(() => 0);
}
