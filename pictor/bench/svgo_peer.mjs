// Runs svgo's default preset over the files named on stdin (one path a line), in one process, and prints
// "<bytes> <seconds>" for the best of the given number of rounds.
// Usage: node svgo_peer.mjs <svgo package folder> <rounds> < list
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const [svgoDir, roundsText] = process.argv.slice(2);
const require = createRequire(svgoDir + '/');
const { optimize } = require('svgo');
const files = readFileSync(0, 'utf8').split('\n').filter(Boolean);
const texts = files.map((f) => readFileSync(f, 'utf8'));
const bytes = texts.reduce((n, t) => n + Buffer.byteLength(t), 0);
let best = Infinity;
for (let round = 0; round < Number(roundsText); ++round) {
  const start = process.hrtime.bigint();
  for (const t of texts) {
    try {
      optimize(t, { multipass: false });
    } catch {
      // a document svgo cannot read counts its time only
    }
  }
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
}
console.log(`${bytes} ${best}`);
