// The page built from the current sources into a folder of the test's own,
// exactly as scripts/build-web builds dist/.
import { execFile } from 'node:child_process';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { REPO } from './paths.mjs';

let built = null;

export function buildPage() {
  if (!built) {
    built = (async () => {
      const out = await mkdtemp(path.join(os.tmpdir(), 'tovara-web-dist-'));
      await promisify(execFile)('node', [path.join(REPO, 'scripts', 'build-web.mjs'), out], {
        cwd: REPO,
      });
      return out;
    })();
  }
  return built;
}
