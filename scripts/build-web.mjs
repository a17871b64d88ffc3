// The page's bundle: one script module (with the QR-code encoder) and one
// style sheet under the names the document refers to.
import { build } from 'esbuild';
import { copyFile, mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';

// The page holds no service address of its own: the window gives it the
// program's when it loads.
const [out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node scripts/build-web.mjs OUT_DIR');
  process.exit(2);
}

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const web = path.join(root, 'web');
const assets = path.join(path.resolve(root, out), 'assets');
await mkdir(assets, { recursive: true });

const common = { bundle: true, minify: true, logLevel: 'warning', legalComments: 'eof' };
await build({
  ...common,
  entryPoints: [path.join(web, 'src', 'main.js')],
  outfile: path.join(assets, 'index-B8P02Hyx.js'),
  format: 'esm',
  platform: 'browser',
  target: ['es2020'],
});
await build({
  ...common,
  entryPoints: [path.join(web, 'style.css')],
  outfile: path.join(assets, 'index-cuOqSWW5.css'),
});

// The document refers to both by these paths already; check it still does.
const html = await readFile(path.join(web, 'index.html'), 'utf8');
for (const ref of ['/assets/index-B8P02Hyx.js', '/assets/index-cuOqSWW5.css']) {
  if (!html.includes(`"${ref}"`)) {
    console.error(`build-web: web/index.html does not refer to ${ref}`);
    process.exit(1);
  }
}
await copyFile(path.join(web, 'index.html'), path.join(path.resolve(root, out), 'index.html'));
