// The page built from the current sources into a folder of the test's own,
// exactly as scripts/build-web builds dist/; removed when the test process ends.
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { REPO } from './paths.mjs';
import { tempFolder } from './temp.mjs';

let built = null;

export function buildPage() {
  if (!built) {
    built = (async () => {
      const out = tempFolder('tovara-web-dist-');
      await promisify(execFile)('node', [path.join(REPO, 'scripts', 'build-web.mjs'), out], {
        cwd: REPO,
      });
      return out;
    })();
  }
  return built;
}
