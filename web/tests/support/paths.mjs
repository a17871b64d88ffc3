// Where the tests find the built page and the built programs.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const BUILD = path.resolve(REPO, process.env.TOVARA_BUILD_DIR || 'build');
export const DIST = path.join(REPO, 'dist');
export const CHROMIUM = '/usr/bin/chromium';
