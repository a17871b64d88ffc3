// The real control service for a test, on a port the system chooses, with
// a fresh database, and the account steps a test needs as set-up.
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { BUILD } from './paths.mjs';
import { startListening } from './child.mjs';
import { freshCode, loginCode } from './totp.mjs';

export const CONTROL_BINARY = path.join(BUILD, 'service', 'tovara-control');

// `origin` is the page's origin, which the service must admit.
export async function startControl({ origin, extraArgs = [] } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'tovara-web-control-'));
  const args = [
    '--listen',
    '127.0.0.1:0',
    '--data',
    path.join(root, 'data'),
    // Cheap password hashing keeps tests fast.
    '--pwhash-ops',
    '1',
    '--pwhash-mem',
    '8388608',
  ];
  if (origin) args.push('--allow-origin', origin);
  args.push(...extraArgs);
  const svc = await startListening(CONTROL_BINARY, args);
  return {
    ...svc,
    async post(p, body, bearer) {
      const headers = { 'content-type': 'application/json' };
      if (bearer) headers.authorization = 'Bearer ' + bearer;
      const r = await fetch(svc.url + p, { method: 'POST', headers, body: JSON.stringify(body) });
      return { status: r.status, body: await r.json() };
    },
    async get(p, bearer) {
      const r = await fetch(svc.url + p, { headers: { authorization: 'Bearer ' + bearer } });
      return { status: r.status, body: await r.json() };
    },
    async stop() {
      await svc.stop();
      await rm(root, { recursive: true, force: true });
    },
  };
}

async function postOk(svc, p, body, bearer) {
  const r = await svc.post(p, body, bearer);
  if (r.body.ok !== true) throw new Error(`POST ${p} refused (${r.status}): ${JSON.stringify(r.body)}`);
  return r.body;
}

// A confirmed account; returns its e-mail, password, secret and codes.
export async function registerAccount(svc, email, password, inviteCode = '', name = 'Teste') {
  const reg = await postOk(svc, '/auth/register', { email, password, name, code: inviteCode });
  const conf = await postOk(svc, '/auth/totp-confirm', {
    email,
    code: await freshCode(reg.totp_secret, { grantsLogin: true }),
  });
  return { email, password, secret: reg.totp_secret, recoveryCodes: conf.recovery_codes };
}

export async function signIn(svc, account) {
  const r = await postOk(svc, '/auth/login', {
    email: account.email,
    password: account.password,
    code: await loginCode(account.secret),
  });
  return r.token;
}

// A device of the account, paired outside the page (for an inviter, say).
export async function pairOutside(svc, account, name = 'outro PC') {
  const token = await signIn(svc, account);
  return postOk(svc, '/devices/pair', { name }, token);
}

// Lets `email` create an account, through an invitation link of `inviterDeviceToken`.
export async function admitEmail(svc, inviterDeviceToken, email) {
  const link = await postOk(svc, '/invites/link', { expires_days: 1, max_uses: 1 }, inviterDeviceToken);
  const r = await fetch(link.url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email }),
  });
  const body = await r.json();
  if (body.ok !== true) throw new Error(`invitation link refused: ${JSON.stringify(body)}`);
}

// A sign-up code for `email`, as an inviter passes it on: from an invitation
// to a space made for it and deleted again (no invitation is left). It
// registers that address, once, while no account holds it.
export async function signupCode(svc, inviterDeviceToken, email) {
  const made = await postOk(
    svc,
    '/spaces/create',
    {
      backend_kind: 'nas',
      encrypted: false,
      folders: [],
      gdrive_folder_id: '',
      kind: 'compartilhado',
      name: 'Convite',
    },
    inviterDeviceToken,
  );
  const invited = await postOk(svc, '/spaces/invite', { email, space_id: made.space.id }, inviterDeviceToken);
  await postOk(svc, '/spaces/delete', { space_id: made.space.id }, inviterDeviceToken);
  return invited.account_invite_code;
}
