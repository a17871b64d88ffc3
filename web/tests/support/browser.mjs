// Debian's Chromium through playwright-core, headless, with a fresh
// profile, showing the built page served from loopback.
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM } from './paths.mjs';
import { WAIT_MS } from './card.mjs';

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'tovara-web-chromium-'));
  // The browser's own files (crash reports, dconf's settings, caches) go
  // with the profile, never into the user's HOME; nor does it reach the
  // user's session bus.
  const env = {
    ...process.env,
    HOME: profile,
    XDG_CONFIG_HOME: path.join(profile, 'config'),
    XDG_CACHE_HOME: path.join(profile, 'cache'),
    XDG_DATA_HOME: path.join(profile, 'data'),
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    env,
    viewport: { width: 1100, height: 760 },
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page at `pageUrl`. `ipc`: where the page's commands go (a URL
// the page can POST {cmd, args} to); `service`: the base URL of the test's
// control service, handed to the page before its script runs as the window
// hands it the program's.
// `dialogs` answers confirm() (true: OK) and records every dialog's text.
// `clock`: the page's timers stand still until the test advances them.
export async function openPage(context, pageUrl, { ipc, service, confirm = true, clock = false } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  if (clock) {
    await page.clock.install();
    await page.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));
  }
  const errors = [];
  const dialogs = [];
  const console_ = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => console_.push(m.text()));
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm') {
      if (page.confirmAnswer ?? confirm) await d.accept();
      else await d.dismiss();
    } else {
      await d.accept();
    }
  });
  if (ipc) {
    await page.addInitScript((url) => {
      globalThis.__TOVARA_TEST_HOST__ = { url };
      // Every command the page sends, by name, counted when it is sent.
      const calls = (globalThis.__tovaraCommandsSent = []);
      const fetch0 = globalThis.fetch;
      globalThis.fetch = function (input, init) {
        if (String(input).startsWith(url)) {
          try {
            calls.push(JSON.parse(init.body).cmd);
          } catch {
            // not a command
          }
        }
        return fetch0.apply(this, arguments);
      };
    }, ipc);
  }
  if (service) {
    await page.addInitScript((base) => {
      globalThis.__TOVARA_SERVICE_BASE__ = base;
    }, service);
  }
  await page.goto(pageUrl);
  page.errors = errors;
  page.dialogs = dialogs;
  page.consoleLines = console_;
  return page;
}
