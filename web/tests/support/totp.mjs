// Second-factor codes as an authenticator app makes them (RFC 6238:
// HMAC-SHA1, 6 digits, 30 s steps).
import { createHmac } from 'node:crypto';

export function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const out = [];
  let buffer = 0;
  let bits = 0;
  for (const c of text.toUpperCase()) {
    if (c === '=' || c === ' ' || c === '-') continue;
    const v = alphabet.indexOf(c);
    if (v < 0) throw new Error(`base32: invalid character ${c}`);
    buffer = ((buffer << 5) | v) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((buffer >> bits) & 0xff);
    }
  }
  return Buffer.from(out);
}

export function totpCode(secret, unixSeconds = Math.floor(Date.now() / 1000)) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const bin = mac.readUInt32BE(offset) & 0x7fffffff;
  return String(bin % 1000000).padStart(6, '0');
}

// The secret inside an otpauth URI.
export function secretOfUri(uri) {
  return new URL(uri).searchParams.get('secret');
}

// The service spends each time step's code once per account, and a spent
// step also rules out every earlier one. So each code a test needs is the
// next unspent step's: the current one, else the next (the service accepts
// one step either side), else the test waits for time to reach it. The one
// reuse allowed is the login right after a confirmation or a reset, with
// that same code.
const STEP_S = 30;
const used = new Map(); // secret -> { step, followup }

const currentStep = () => Math.floor(Date.now() / 1000 / STEP_S);

// A code no request of this account has spent yet. `grantsLogin` marks the
// code of a confirmation or reset whose login the test itself sends next.
export async function freshCode(secret, { grantsLogin = false } = {}) {
  const step = Math.max(currentStep(), (used.get(secret)?.step ?? -1) + 1);
  const deadline = Date.now() + (STEP_S + 5) * 1000;
  while (currentStep() + 1 < step) {
    if (Date.now() > deadline) throw new Error('no fresh second-factor code in time');
    await new Promise((r) => setTimeout(r, 200));
  }
  used.set(secret, { step, followup: grantsLogin });
  return totpCode(secret, step * STEP_S);
}

// The code for a login: the confirming or resetting code again while it is
// still valid, else a fresh one.
export async function loginCode(secret) {
  const last = used.get(secret);
  if (last?.followup && currentStep() <= last.step + 1) {
    last.followup = false;
    return totpCode(secret, last.step * STEP_S);
  }
  return freshCode(secret);
}
