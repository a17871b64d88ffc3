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

// The service spends each time step's code once per account, so a test that
// needs a second code for the same account takes the next step's, which
// the service still accepts (one step either side).
const lastStep = new Map();
export function nextCode(secret) {
  const now = Math.floor(Date.now() / 1000 / 30);
  const step = Math.max(now, (lastStep.get(secret) ?? -1) + 1);
  lastStep.set(secret, step);
  return totpCode(secret, step * 30);
}
