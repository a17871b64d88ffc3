// One page under test: the built page on loopback in Chromium, its account
// requests at a real control service, its commands at the real command
// layer (the test host) in front of an engine of its own.
import { existsSync } from 'node:fs';
import { buildPage } from './build.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { admitEmail, pairOutside, registerAccount, startControl } from './control.mjs';
import { IPC_HOST_BINARY, startIpcHost } from './ipc_host.mjs';
import { serveFolder } from './static_server.mjs';

export const HAVE_IPC_HOST = existsSync(IPC_HOST_BINARY);

// Shared by the tests of one file: the browser, the page's server and the
// control service. Each test opens devices of its own on them.
export async function startRig() {
  const dist = await buildPage();
  const hosts = new Map();
  const server = await serveFolder(dist, {
    ipc: (name, body) => {
      const host = hosts.get(name);
      if (!host) throw new Error(`no command host ${name}`);
      return host.forward(body);
    },
  });
  // The service admits the page's loopback origin, as it admits the window's.
  const control = await startControl({ origin: server.origin });
  const browser = await launchBrowser();
  return {
    server,
    control,
    browser,
    // A device: an engine of its own behind the page's commands, and a tab
    // showing the page. Without the test host the page has no commands.
    // `service` is the control service's address the page is given (the rig's).
    async device({
      confirm = true,
      withHost = HAVE_IPC_HOST,
      clock = false,
      hostEnv = {},
      hostArgs = [],
      service = control.url,
    } = {}) {
      let host = null;
      let ipc;
      if (withHost) {
        host = await startIpcHost(control, hostEnv, hostArgs);
        const name = 'd' + (hosts.size + 1);
        hosts.set(name, host);
        ipc = `${server.url}/__ipc/${name}`;
      }
      const page = await openPage(browser.context, server.url + '/', { ipc, service, confirm, clock });
      return { page, host };
    },
    async close() {
      await browser.close();
      for (const h of hosts.values()) await h.stop();
      await control.stop();
      await server.close();
    },
  };
}

// A rig whose service has its first account (the owner, with a device of
// its own), and `newAccount()`, which registers a further account that the
// owner admitted, named `{prefix}{n}@exemplo.com`.
export async function startOwnedRig(password, prefix) {
  const rig = await startRig();
  const owner = await registerAccount(rig.control, 'dona@exemplo.com', password);
  const ownerDevice = await pairOutside(rig.control, owner);
  let serial = 0;
  async function newAccount() {
    const email = `${prefix}${++serial}@exemplo.com`;
    await admitEmail(rig.control, ownerDevice.device_token, email);
    return registerAccount(rig.control, email, password);
  }
  return { rig, newAccount };
}
