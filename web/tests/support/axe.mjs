// axe-core (pinned in package-lock.json) over what the page shows now.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The violations on the page as it is shown now (hidden screens are not looked at):
// [{id, impact, nodes: [css selector, ...]}].
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(' ')),
    }));
  });
}

// Fails, naming `where`, on any finding of axe, whatever its impact.
export async function assertAccessible(assert, page, where) {
  assert.deepEqual(await axeViolations(page), [], `axe-core on ${where}`);
}
