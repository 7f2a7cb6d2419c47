// Our Dilithium5 against an independent build of the round-3 reference (the npm
// package dilithium-crystals: a WebAssembly build of the reference code, which
// signs deterministically), both ways, for a table of message lengths:
//   - its key pair: our signature is byte-identical to its signature, and we accept its signature;
//   - our key pair: it accepts our signatures;
//   - a signature with one bit flipped is refused by both.
//
// node dilithium5_crosscheck.js <package dir> <sig_tool> [emulator...]
// Ends with "N passed, N failed"; the exit status is 0 only when all passed.
'use strict';

const { spawnSync } = require('child_process');

const [oracleDir, tool, ...emulator] = process.argv.slice(2);
if (!oracleDir || !tool) {
  console.error('usage: dilithium5_crosscheck.js <package dir> <sig_tool> [emulator...]');
  process.exit(2);
}
const oracle = require(oracleDir);

const kLengths = [0, 1, 33, 4096];
const kName = 'Dilithium5';

const hex = (bytes) => (bytes.length ? Buffer.from(bytes).toString('hex') : '-');
const unhex = (text) => (text === '-' ? Buffer.alloc(0) : Buffer.from(text, 'hex'));

// Message bytes that differ per length (a fixed linear congruential sequence).
function message(length) {
  const m = Buffer.alloc(length);
  let x = length + 1;
  for (let i = 0; i < length; ++i) {
    x = (x * 1103515245 + 12345) >>> 0;
    m[i] = x >>> 24;
  }
  return m;
}

// The signature with one bit flipped; the bit depends on the case.
function flipped(signature, which) {
  const s = Buffer.from(signature);
  const bit = (which * 7919 + 13) % (s.length * 8);
  s[bit >> 3] ^= 1 << (bit & 7);
  return s;
}

// Runs one batch of commands through the tool (one process per batch).
function ask(lines) {
  const [command, ...args] = emulator.length ? [...emulator, tool] : [tool];
  const run = spawnSync(command, args, {
    input: lines.join('\n') + '\n',
    maxBuffer: 64 << 20,
    timeout: 120000,
  });
  if (run.status !== 0) {
    throw new Error(`${tool} failed (status ${run.status}): ${run.stderr}`);
  }
  const answers = run.stdout.toString().trim().split('\n');
  if (answers.length !== lines.length) throw new Error(`${tool}: ${answers.length} answers`);
  return answers;
}

// The package's detached signatures carry their length first (2 bytes, little-endian).
const fromOracle = (sig) => Buffer.from(sig.subarray(2));
function toOracle(sig) {
  const out = Buffer.alloc(sig.length + 2);
  out.writeUInt16LE(sig.length, 0);
  sig.copy(out, 2);
  return out;
}

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    console.log(`FAILED: ${what}`);
  }
}

async function main() {
  check((await oracle.publicKeyBytes) === 2592 && (await oracle.privateKeyBytes) === 4864,
        'the package is round-3 Dilithium5 (2592 / 4864-byte keys)');

  const theirs = await oracle.keyPair();
  const [ourPair] = ask([`keypair ${kName}`]);
  const [ourPk, ourSk] = ourPair.split(' ').map(unhex);

  const cases = [];
  for (const length of kLengths) {
    const m = message(length);
    const theirSig = fromOracle(await oracle.signDetached(m, theirs.privateKey));
    cases.push({ length, m, theirSig });
  }
  const answers = ask(cases.flatMap((c, i) => [
    `sign ${kName} ${hex(theirs.privateKey)} ${hex(c.m)}`,
    `verify ${kName} ${hex(theirs.publicKey)} ${hex(c.m)} ${hex(c.theirSig)}`,
    `verify ${kName} ${hex(theirs.publicKey)} ${hex(c.m)} ${hex(flipped(c.theirSig, i))}`,
    `sign ${kName} ${hex(ourSk)} ${hex(c.m)}`,
  ]));

  for (const [i, c] of cases.entries()) {
    const [oursWithTheirKey, weAcceptTheirs, weAcceptFlipped, oursWithOurKey] =
        answers.slice(4 * i, 4 * i + 4);
    const ourSig = unhex(oursWithOurKey);
    const what = `message of ${c.length} bytes`;
    check(oursWithTheirKey === hex(c.theirSig), `${what}: our signature equals the reference's`);
    check(weAcceptTheirs === 'ok', `${what}: we accept the reference's signature`);
    check(weAcceptFlipped === 'refused', `${what}: we refuse its signature with a bit flipped`);
    check(ourSig.length === 4595 &&
              (await oracle.verifyDetached(toOracle(ourSig), c.m, theirs.publicKey)) === false &&
              (await oracle.verifyDetached(toOracle(ourSig), c.m, ourPk)) === true,
          `${what}: the reference accepts our signature under our key only`);
    check((await oracle.verifyDetached(toOracle(flipped(ourSig, i)), c.m, ourPk)) === false,
          `${what}: the reference refuses our signature with a bit flipped`);
  }
}

main()
    .catch((e) => {
      ++failed;
      console.log(`FAILED: ${e.stack || e}`);
    })
    .finally(() => {
      console.log(`${passed} passed, ${failed} failed`);
      process.exitCode = failed === 0 ? 0 : 1;
    });
