// Starting one of the project's programs for a test: it prints
// "listening on 127.0.0.1:PORT" first, and ends with the test.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

const START_TIMEOUT_MS = 30000;
const STOP_GRACE_MS = 5000;

export async function startListening(program, args, env = {}) {
  // A variable given as undefined is removed from the inherited environment.
  const merged = { ...process.env, ...env };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete merged[k];
  const child = spawn(program, args, {
    env: merged,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  child.stdout.setEncoding('utf8');
  const port = await new Promise((resolve, reject) => {
    let out = '';
    let started = false;
    const timer = setTimeout(() => fail(`no "listening on" within ${START_TIMEOUT_MS} ms`), START_TIMEOUT_MS);
    function fail(why) {
      if (started) return;
      started = true;
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${program} did not start: ${why}; stdout: ${out}; stderr: ${stderr}`));
    }
    child.on('error', (e) => fail(e.message));
    child.on('exit', (code) => fail(`exited with ${code}`));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on 127\.0\.0\.1:(\d+)\s*$/m.exec(out);
      if (m && !started) {
        started = true;
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  // Drain the rest of standard output so the program never blocks on it.
  child.stdout.resume();
  return {
    child,
    port,
    url: `http://127.0.0.1:${port}`,
    stderr: () => stderr,
    async stop() {
      const ended = () => child.exitCode !== null || child.signalCode !== null;
      if (ended()) return;
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
      await exited;
      clearTimeout(timer);
    },
  };
}
