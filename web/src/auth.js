// The sign-in card: from an e-mail address to a sign-in token of the control
// service, then pairing this device and entering the shell.
import QRCode from 'qrcode';
import { callService, errorText, invoke } from './ipc.js';
import { byId, makeEl, showMessage, setVisible } from './dom.js';
import { authState } from './state.js';
import { DEVICES_SIGNED_OUT, ask, refusal } from './account.js';
import { clearSession, showScreen } from './nav.js';

const PANELS = [
  'a-email-step',
  'a-login',
  'a-register',
  'a-totp',
  'a-forgot',
  'a-codes',
  'a-recover',
];

const msg = (text) => showMessage('a-msg', text);

// Set once a reset or recovery has succeeded, until the pairing that ends
// its flow has said so.
let signedOutOthers = false;
const value = (id) => byId(id).value;
const trimmed = (id) => byId(id).value.trim();

// Shows one panel of the card and hides the others, from the card's top:
// in a low window the card scrolls, and the next panel would otherwise open
// where the last one was left.
// The panel's first field takes the focus, so that a person at the keyboard goes on
// typing where the flow goes on; the card shows the panel from its top, as far down as
// keeps that field and the panel's button in sight (the person types into a field
// they can see, and sees where Enter goes).
// Past the e-mail step the card names the address the flow goes on with, and offers
// the way back to change it.
function showPanel(id) {
  for (const p of PANELS) setVisible(p, p === id);
  setVisible('a-who', id !== 'a-email-step');
  byId('a-who-email').textContent = authState.email;
  document.querySelector('.authcard').scrollTop = 0;
  const panel = byId(id);
  const first = panel.querySelector('input, button');
  if (!first || byId('auth').classList.contains('hidden')) return;
  first.focus({ preventScroll: true });
  const button = panel.dataset.submit ? byId(panel.dataset.submit) : null;
  if (button) button.scrollIntoView({ block: 'nearest' });
  first.scrollIntoView({ block: 'nearest' });
}

// Back to the e-mail step from any later panel (its link, or Escape), the address kept in
// its field to be corrected.
function backToEmail() {
  showPanel('a-email-step');
  msg('');
}

const cardShown = () => !byId('auth').classList.contains('hidden');
const onEmailStep = () => !byId('a-email-step').classList.contains('hidden');

// The shell takes the keyboard where the card leaves it: on the spaces view's main action.
function focusShell() {
  const active = document.activeElement;
  if (!active || active === document.body || byId('auth').contains(active)) {
    byId('new-sync').focus();
  }
}

export async function boot() {
  let paired = false;
  try {
    paired = (await invoke('is_paired')) === true;
  } catch (e) {
    console.error('is_paired:', e);
  }
  if (paired) {
    await showScreen('app');
    focusShell();
  } else {
    showCard();
  }
}

// The sign-in card at its first step, its e-mail field taking the keyboard unless the
// person is already typing elsewhere.
function showCard() {
  setVisible('app', false);
  setVisible('auth', true);
  resetAuth();
  if (document.activeElement === document.body || document.activeElement === null) {
    byId('a-email').focus();
  }
}

// Back from the shell (this device signed out): the card, with nothing of the last
// person in the page.
export function showSignIn() {
  clearSession();
  showCard();
}

// Signing out: the card's secrets, codes and picture of the last sign-in.
export function clearAuth() {
  signedOutOthers = false;
  byId('a-codes-list').textContent = '';
  byId('a-secret').replaceChildren();
  byId('a-qr').removeAttribute('src');
  byId('a-uri').removeAttribute('href');
}

export function resetAuth() {
  signedOutOthers = false;
  showPanel('a-email-step');
  msg('');
  const out = byId('rc-out');
  out.textContent = '';
  out.classList.add('hidden');
}

// Only an otpauth URI becomes the link's target; anything else leaves the
// link without one, so the page cannot be sent elsewhere through it.
export function otpauthHref(uri) {
  return typeof uri === 'string' && /^otpauth:/i.test(uri) ? uri : null;
}

// The secret in groups of four, easier to type into an authenticator; a
// line breaks only between groups. The groups carry no separator of their
// own, so the text copied is the secret exactly.
function showSecret(secret) {
  const box = byId('a-secret');
  box.replaceChildren();
  for (let i = 0; i < secret.length; i += 4)
    box.append(makeEl('span', 'grp', secret.slice(i, i + 4)));
}

export async function showTotpSetup(uri, secret) {
  const link = byId('a-uri');
  const href = otpauthHref(uri);
  if (href) link.setAttribute('href', href);
  else link.removeAttribute('href');
  showSecret(typeof secret === 'string' ? secret : '');
  const img = byId('a-qr');
  img.removeAttribute('src');
  try {
    img.src = await QRCode.toDataURL(String(uri ?? ''), { margin: 1, width: 220 });
  } catch (e) {
    console.error('qr:', e);
    img.removeAttribute('src');
  }
}

export async function pairWithToken(token) {
  const name = trimmed('a-devname') || 'Meu PC';
  try {
    await invoke('pair_device', { jwt: token, name });
  } catch (e) {
    msg('pareamento falhou: ' + errorText(e));
    return;
  }
  await showScreen('app');
  focusShell();
  if (signedOutOthers) {
    signedOutOthers = false;
    window.alert(DEVICES_SIGNED_OUT);
  }
}

// After a registration or recovery is finished but its login is refused
// (the code it reuses has expired, say): the login panel, e-mail kept, so
// the person can sign in with a fresh code.
function accountCreatedLogin() {
  showPanel('a-login');
  msg('conta criada - faça login');
}

async function onContinue() {
  const email = value('a-email').trim().toLowerCase();
  if (!email.includes('@')) {
    msg('informe um e-mail válido');
    return;
  }
  authState.email = email;
  msg('verificando…');
  const r = await ask('a-msg', '/auth/status', { email });
  if (!r) return;
  msg('');
  if (r.registered === true) {
    showPanel('a-login');
  } else if (r.invited === true) {
    msg('Você tem acesso - crie sua conta.');
    showPanel('a-register');
  } else {
    msg('Este e-mail não tem convite. Peça um convite ao dono.');
  }
}

async function onGoogle() {
  msg('abrindo o Google no navegador - conclua por la e volte…');
  let r;
  try {
    const reply = await invoke('google_login');
    r = await callService('/auth/google', reply);
  } catch (e) {
    msg('Google: ' + errorText(e));
    return;
  }
  r = r && typeof r === 'object' ? r : {};
  if (r.ok !== true) {
    msg(refusal(r, 'falha no login Google'));
    return;
  }
  await pairWithToken(r.token);
}

async function onLogin() {
  const r = await ask('a-msg', '/auth/login', {
    email: authState.email,
    password: value('a-pass'),
    code: trimmed('a-code'),
  });
  if (!r) return;
  if (r.ok !== true) {
    msg(refusal(r, 'falha no login'));
    return;
  }
  await pairWithToken(r.token);
}

function onForgotLink() {
  showPanel('a-forgot');
  msg('');
}

async function onForgot() {
  const code = trimmed('a-fcode');
  const password = value('a-fpass');
  const r = await ask('a-msg', '/auth/reset-password', { email: authState.email, code, password });
  if (!r) return;
  if (r.ok !== true) {
    msg(refusal(r, 'falha ao redefinir'));
    return;
  }
  signedOutOthers = true;
  const l = await ask('a-msg', '/auth/login', { email: authState.email, password, code });
  if (!l) return;
  if (l.ok !== true) {
    msg('senha redefinida - faça login');
    return;
  }
  await pairWithToken(l.token);
}

async function onRegister() {
  authState.pass = value('a-rpass');
  const r = await ask('a-msg', '/auth/register', {
    email: authState.email,
    password: authState.pass,
    name: trimmed('a-name'),
    code: trimmed('a-invite'),
  });
  if (!r) return;
  if (r.ok !== true) {
    msg(refusal(r, 'falha no cadastro'));
    return;
  }
  await showTotpSetup(r.totp_uri, r.totp_secret);
  showPanel('a-totp');
  msg('');
}

function onLostLink() {
  showPanel('a-recover');
  msg('');
}

async function onRecover() {
  authState.pass = value('a-rec-pass');
  const r = await ask('a-msg', '/auth/recover', {
    email: authState.email,
    password: authState.pass,
    code: trimmed('a-rec-code'),
  });
  if (!r) return;
  if (r.ok !== true) {
    msg(refusal(r, 'falha na recuperação'));
    return;
  }
  signedOutOthers = true;
  await showTotpSetup(r.totp_uri, r.totp_secret);
  showPanel('a-totp');
  msg('Recadastre o autenticador com o novo QR/segredo.');
}

async function onConfirmTotp() {
  const code = trimmed('a-totp-code');
  const r = await ask('a-msg', '/auth/totp-confirm', { email: authState.email, code });
  if (!r) return;
  if (r.ok !== true) {
    msg(refusal(r, 'código inválido'));
    return;
  }
  authState.code = code;
  if (Array.isArray(r.recovery_codes)) {
    byId('a-codes-list').textContent = r.recovery_codes.map(String).join('\n');
    showPanel('a-codes');
    msg('');
    return;
  }
  await finishWithLogin();
}

// The login that ends a registration or recovery, with the code that
// confirmed the new second factor.
async function finishWithLogin() {
  const l = await ask('a-msg', '/auth/login', {
    email: authState.email,
    password: authState.pass,
    code: authState.code,
  });
  if (!l) return;
  if (l.ok !== true) {
    accountCreatedLogin();
    return;
  }
  await pairWithToken(l.token);
}

export function attachAuth() {
  const on = (id, fn) => byId(id).addEventListener('click', fn);
  on('a-continue', onContinue);
  on('a-google', onGoogle);
  on('a-do-login', onLogin);
  on('a-forgot-link', onForgotLink);
  on('a-do-forgot', onForgot);
  on('a-do-register', onRegister);
  on('a-do-totp', onConfirmTotp);
  on('a-codes-ok', finishWithLogin);
  on('a-lost-link', onLostLink);
  on('a-do-recover', onRecover);
  on('a-back', backToEmail);
  // The device's name stands under every panel: Enter in it is the shown panel's button.
  byId('a-devname').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.defaultPrevented) return;
    const panel = PANELS.map(byId).find((p) => !p.classList.contains('hidden'));
    const button = panel && panel.dataset.submit ? byId(panel.dataset.submit) : null;
    if (!button) return;
    ev.preventDefault();
    button.click();
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || ev.defaultPrevented || !cardShown() || onEmailStep()) return;
    ev.preventDefault();
    backToEmail();
  });
}
