// The program's command layer for a test: the test host links the same
// dispatcher and engine as the window and answers {cmd, args} over loopback.
import { randomBytes } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { BUILD } from './paths.mjs';
import { startListening } from './child.mjs';

export const IPC_HOST_BINARY = path.join(BUILD, 'src', 'app', 'ipc_host', 'tovara-ipc-host');

// `control` is the control service the engine talks to; `extraArgs` go to the
// host after its listen address (such as the folder its picker answers).
export async function startIpcHost(control, extraEnv = {}, extraArgs = []) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'tovara-web-host-'));
  const token = randomBytes(16).toString('hex');
  const host = await startListening(IPC_HOST_BINARY, ['--listen', '127.0.0.1:0', ...extraArgs], {
    TOVARA_IPC_TOKEN: token,
    TOVARA_WORKER: control.url,
    TOVARA_DEVICE_TOKEN: undefined,
    APPDATA: path.join(root, 'appdata'),
    HOME: root,
    XDG_CONFIG_HOME: path.join(root, 'config'),
    ...extraEnv,
  });
  return {
    ...host,
    appdata: path.join(root, 'appdata'),
    // One call as the page makes it: the raw request body in, the raw reply out.
    async forward(body) {
      const r = await fetch(host.url + '/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
        body,
      });
      return { status: r.status, body: await r.text() };
    },
    async invoke(cmd, args = {}) {
      const r = await this.forward(JSON.stringify({ cmd, args }));
      const reply = JSON.parse(r.body);
      if (reply.ok !== true) throw new Error(`${cmd}: ${reply.error}`);
      return reply.value;
    },
    async stop() {
      await host.stop();
      await rm(root, { recursive: true, force: true });
    },
  };
}
