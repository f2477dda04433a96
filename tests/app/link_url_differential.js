// Differential test of delivered-link reading against Node's built-in URL class, an independent
// implementation of the URL Standard. Usage: node link_url_differential.js DRIVER CORPUS_DIR
// Every link of the unit test's table and of the fuzz corpus is read by both; the host, the port
// and the token (or the refusal) must agree. Links of a special scheme (http, file, ...) are only
// required to be refused.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const [driver, corpusDir] = process.argv.slice(2);
const SPECIAL = new Set(['ftp', 'file', 'http', 'https', 'ws', 'wss']);
const MAX_TOKEN_BYTES = 4096;

function debugQuote(text) {
  return '"' + text.replace(/[\\"]/g, (c) => '\\' + c) + '"';
}

// The link checks in their order, on a link that parsed.
function checks(scheme, host, params) {
  if (scheme !== 'tolvin-pellarine') {
    return { error: `Deep link scheme didn't match 'tolvin-pellarine': ${scheme}` };
  }
  if (host !== 'auth') {
    const form = host === null ? 'None' : `Some(${debugQuote(host)})`;
    return { error: `Deep link host didn't match 'auth': ${form}` };
  }
  let token = null;
  for (const [name, value] of params) {
    if (name !== 'token') continue;
    if (token !== null) return { error: "Deep link contained duplicate 'token' query params" };
    token = value;
  }
  if (token === null) return { error: "Deep link missing 'token' query param" };
  if (token === '') return { error: 'Deep link token was empty' };
  const bytes = Buffer.byteLength(token, 'utf8');
  if (bytes > MAX_TOKEN_BYTES) {
    return { error: `Deep link token exceeded max length (${bytes} > ${MAX_TOKEN_BYTES})` };
  }
  return { token };
}

// Node's reading: null when the text is no URL.
function nodeReading(bytes) {
  let url;
  try {
    url = new URL(bytes.toString('utf8'));
  } catch {
    return null;
  }
  const scheme = url.protocol.slice(0, -1);
  // A URL has a host exactly when its serialisation has "//" after the scheme.
  const host = url.href.slice(url.protocol.length).startsWith('//') ? url.hostname : null;
  const port = url.port === '' ? null : Number(url.port);
  return { scheme, host, port, result: checks(scheme, host, url.searchParams) };
}

function mismatch(ours, theirs) {
  const ourResult = 'token' in ours ? { token: ours.token } : { error: ours.error };
  if (theirs === null) {
    if (ours.url !== null) return 'Node refuses the URL, the program parses it';
    if (!ourResult.error?.startsWith('Failed to parse URL: ')) return 'Node refuses the URL, the program does not';
    return null;
  }
  if (SPECIAL.has(theirs.scheme)) {
    return ourResult.error === theirs.result.error ? null : 'a special-scheme link is not refused by its scheme';
  }
  if (ours.url === null) return 'the program refuses a URL that Node parses';
  for (const field of ['scheme', 'host', 'port']) {
    if (ours.url[field] !== theirs[field]) return `${field} differs`;
  }
  if (JSON.stringify(ourResult) !== JSON.stringify(theirs.result)) return 'the outcome differs';
  return null;
}

function specialRefusedAnyway(ours, theirs) {
  // A special-scheme link that Node refuses may be refused by its scheme instead.
  return theirs === null && ours.url !== null && SPECIAL.has(ours.url.scheme) &&
    ours.error === `Deep link scheme didn't match 'tolvin-pellarine': ${ours.url.scheme}`;
}

const links = execFileSync(driver, ['--table'], { encoding: 'utf8' })
  .split('\n').filter((line) => line !== '').map((hex) => ({ name: 'table', bytes: Buffer.from(hex, 'hex') }));
for (const file of fs.readdirSync(corpusDir).sort()) {
  links.push({ name: `corpus/${file}`, bytes: fs.readFileSync(path.join(corpusDir, file)) });
}
const answers = execFileSync(driver, [], {
  input: links.map((link) => link.bytes.toString('hex') + '\n').join(''),
  encoding: 'utf8',
  maxBuffer: 64 * 1024 * 1024,
}).split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
if (answers.length !== links.length) {
  console.error(`the driver answered ${answers.length} of ${links.length} links`);
  process.exit(1);
}

let failures = 0;
links.forEach((link, i) => {
  const theirs = nodeReading(link.bytes);
  const ours = answers[i];
  const problem = specialRefusedAnyway(ours, theirs) ? null : mismatch(ours, theirs);
  if (problem === null) return;
  ++failures;
  console.error(`${link.name} ${JSON.stringify(link.bytes.toString('utf8'))}: ${problem}`);
  console.error(`  program: ${JSON.stringify(ours)}`);
  console.error(`  node:    ${JSON.stringify(theirs)}`);
});
console.log(`${links.length} links read, ${failures} differences`);
process.exit(failures === 0 ? 0 : 1);
