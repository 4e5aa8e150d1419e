// Judges one scenario of the conformance suite check by check, from the checks.json it wrote: a
// failing check (FAILURE or WARNING) fails the scenario unless it is listed as an exception or as
// pending; a listed check that passes is reported, so that the list stays true.
// Usage: node judge.mjs SCENARIO RESULTS_DIR SUITE_EXIT_STATUS [--exception|--pending 'SCENARIO:CHECK-ID reason']...
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const [scenario, resultsDir, exitStatus, ...listArgs] = process.argv.slice(2);

// The listed checks of this scenario: check id -> { kind, reason }.
const listed = new Map();
for (let i = 0; i + 1 < listArgs.length; i += 2) {
  const kind = listArgs[i].replace(/^--/, '');
  const entry = listArgs[i + 1];
  const space = entry.indexOf(' ');
  const [name, check] = entry.slice(0, space).split(':');
  if (!['exception', 'pending'].includes(kind) || space < 0 || !check) {
    console.log(`FAIL     ${scenario}: unreadable list entry ${kind} '${entry}'`);
    process.exit(1);
  }
  if (name === scenario) listed.set(check, { kind, reason: entry.slice(space + 1) });
}

function findChecksFiles(dir) {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return findChecksFiles(path);
    return entry.name === 'checks.json' ? [path] : [];
  });
}

const files = findChecksFiles(resultsDir);
let checks = [];
try {
  checks = files.length === 1 ? JSON.parse(readFileSync(files[0], 'utf8')) : [];
} catch (error) {
  console.log(`FAIL     ${scenario}: ${files[0]} is not readable JSON: ${error.message}`);
  process.exit(1);
}
if (!Array.isArray(checks) || checks.length === 0) {
  const found = files.length === 1 ? 'no checks' : `${files.length} checks.json files, one expected`;
  console.log(`FAIL     ${scenario}: the suite exited with status ${exitStatus} and left ${found}`);
  process.exit(1);
}

// A check id may be reported several times (once per case it probes): it fails when any report does.
const isFailing = (check) => check.status === 'FAILURE' || check.status === 'WARNING';
const byId = new Map();
for (const check of checks) byId.set(check.id, [...(byId.get(check.id) ?? []), check]);

let unexpected = 0;
const counts = { passed: 0, skipped: 0, excepted: 0, pending: 0 };
const lines = [];
for (const [id, reports] of byId) {
  const failing = reports.filter(isFailing);
  const entry = listed.get(id);
  if (failing.length === 0) {
    if (reports.some((check) => check.status === 'SUCCESS')) counts.passed++;
    else counts.skipped++;
    if (entry) lines.push(`         ${scenario}:${id} now passes: take it off the ${entry.kind} list`);
    continue;
  }
  if (entry) {
    counts[entry.kind === 'exception' ? 'excepted' : 'pending']++;
    lines.push(`${entry.kind === 'exception' ? 'except ' : 'pending'}  ${scenario}:${id}: ${entry.reason}`);
    continue;
  }
  unexpected++;
  for (const check of failing) {
    lines.push(`FAIL     ${scenario}:${id} (${check.status}): ${check.errorMessage ?? check.description}`);
    if (check.details) lines.push(`         details: ${JSON.stringify(check.details).slice(0, 2000)}`);
  }
}
for (const [id, entry] of listed) {
  if (!byId.has(id)) lines.push(`         ${scenario}:${id} was not reported: take it off the ${entry.kind} list`);
}
// A failing exit with every check passing means the suite itself broke off.
if (unexpected === 0 && exitStatus !== '0' && counts.excepted + counts.pending === 0) {
  unexpected++;
  lines.push(`FAIL     ${scenario}: the suite exited with status ${exitStatus} although no check failed`);
}

const summary = Object.entries(counts)
  .filter(([, count]) => count > 0)
  .map(([what, count]) => `${count} ${what}`)
  .join(', ');
console.log(`${unexpected === 0 ? 'pass   ' : 'FAIL   '}  ${scenario} (${summary})`);
for (const line of lines) console.log(line);
process.exit(unexpected === 0 ? 0 : 1);
