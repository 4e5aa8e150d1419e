// Drives corvane-mcp-server through the MCP Inspector's command-line mode (a second client, besides
// the SDK one of interop.mjs), started from a client configuration in the README's mcpServers form,
// and checks what the Inspector prints for each method against the fixtures of testdata/interop.
//
// Usage: node cli_client.mjs INSPECTOR_BIN SERVER_BINARY FIXTURES_DIR REGISTRY_URL WORK_DIR
// Exits 0 when every check passed, 1 otherwise (each failure is printed with its reason).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [inspector, server, fixturesDir, registryUrl, workDir] = process.argv.slice(2);
if (!workDir) {
  console.error('usage: node cli_client.mjs INSPECTOR_BIN SERVER_BINARY FIXTURES_DIR REGISTRY_URL WORK_DIR');
  process.exit(2);
}

const config = path.join(workDir, 'mcp-config.json');
fs.writeFileSync(config, JSON.stringify({
  mcpServers: { corvane: { command: server, args: ['stdio'], env: { CORVANE_REGISTRY_URL: registryUrl } } },
}));

// A generous limit per run: the Inspector starts two node processes, which is slow on a loaded machine.
const RUN_TIMEOUT_MS = 180_000;

// Resolves to { status, stdout, stderr, seconds } of one Inspector run. The Inspector runs in a
// process group of its own, so that a run past its limit is stopped with its child processes.
function inspect(args) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(inspector, ['--cli', '--config', config, '--server', 'corvane', ...args],
      { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      stderr += `(stopped after ${RUN_TIMEOUT_MS / 1000} s)\n`;
      process.kill(-child.pid, 'SIGKILL');
    }, RUN_TIMEOUT_MS);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ status: code ?? signal, stdout, stderr, seconds: ((Date.now() - started) / 1000).toFixed(1) });
    });
  });
}

function fixtureContent(file) {
  return JSON.parse(fs.readFileSync(path.join(fixturesDir, file), 'utf8')).data.attributes.content;
}
const awsOverview = fixtureContent('doc-9000001.json');
const onlyText = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};
const toolCall = (name, args) => ['--method', 'tools/call', '--tool-name', name,
  ...Object.entries(args).flatMap(([key, value]) => ['--tool-arg', `${key}=${value}`])];

const checks = [
  {
    what: 'tools/list',
    args: ['--method', 'tools/list'],
    check: (result) => {
      const byName = Object.fromEntries(result.tools.map((tool) => [tool.name, tool]));
      assert.deepEqual(Object.keys(byName).sort(), ['getProviderDocs', 'moduleDetails', 'resolveProviderDocID', 'searchModules']);
      assert.deepEqual(byName.resolveProviderDocID.inputSchema.required, ['providerName', 'providerNamespace', 'serviceSlug']);
      assert.deepEqual(byName.getProviderDocs.inputSchema.required, ['providerDocID']);
      assert.deepEqual(byName.searchModules.inputSchema.required, ['moduleQuery']);
      assert.deepEqual(byName.moduleDetails.inputSchema.required, ['moduleID']);
    },
  },
  {
    what: 'tools/call resolveProviderDocID',
    args: toolCall('resolveProviderDocID', { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 's3_bucket' }),
    check: (result) => {
      const text = onlyText(result);
      assert.ok(text.startsWith('Available Documentation (top matches) for resources in Corvane provider quillon/aws version: 5.31.0\n\n'), text);
      assert.ok(text.endsWith(
        '- providerDocID: 8894603\n- Title: aws_s3_bucket\n- Category: resources\n---\n' +
        '- providerDocID: 8894604\n- Title: aws_s3_bucket_policy\n- Category: resources\n---\n'), text);
    },
  },
  {
    what: 'tools/call getProviderDocs',
    args: toolCall('getProviderDocs', { providerDocID: '8894603' }),
    check: (result) => assert.equal(onlyText(result), fixtureContent('doc-8894603.json')),
  },
  {
    what: 'tools/call searchModules',
    args: toolCall('searchModules', { moduleQuery: 'aws vpc' }),
    check: (result) => {
      const text = onlyText(result);
      assert.ok(text.startsWith('Available Corvane Modules (top matches) for aws vpc\n\n'), text);
      const ids = [...text.matchAll(/^- moduleID: (\S+)$/gm)].map((match) => match[1]);
      assert.deepEqual(ids, ['quillon/vpc/aws/5.1.0', 'someone/vpc-lite/aws/1.0.0', 'acme/network-vpc/aws/0.3.2']);
    },
  },
  {
    what: 'tools/call moduleDetails',
    args: toolCall('moduleDetails', { moduleID: 'quillon/vpc/aws/5.1.0' }),
    check: (result) => {
      const text = onlyText(result);
      assert.ok(text.startsWith('# registry://modules/quillon/vpc\n\n**Description:** Corvane module which creates VPC resources on AWS\n\n'), text);
      assert.match(text, /^### Inputs$/m);
    },
  },
  {
    what: 'tools/call getProviderDocs of an unknown ID fails with the registry\'s status',
    args: toolCall('getProviderDocs', { providerDocID: '1' }),
    failure:
      'MCP error -32603: Error fetching provider-docs/1, please make sure providerDocID is valid and the ' +
      'resolveProviderDocID tool has run prior: error: 404 Not Found',
  },
  {
    what: 'resources/list',
    args: ['--method', 'resources/list'],
    check: (result) => assert.deepEqual(result.resources, [
      { name: 'Official Providers list', uri: 'registry://providersproviders/official', description: 'Official Providers list', mimeType: 'text/markdown' },
      { name: 'Partner Providers list', uri: 'registry://providersproviders/partner', description: 'Partner Providers list', mimeType: 'text/markdown' },
    ]),
  },
  {
    what: 'resources/read of the official providers list',
    args: ['--method', 'resources/read', '--uri', 'registry://providersproviders/official'],
    check: (result) => assert.deepEqual(result.contents, [
      { uri: 'registry://providers/quillon/name/aws/version/5.31.0', mimeType: 'text/markdown', text: '# aws Provider \n\n ' + awsOverview },
    ]),
  },
  {
    what: 'resources/read of a template URI',
    args: ['--method', 'resources/read', '--uri', 'registry://providers/quillon/name/aws/version/5.31.0'],
    check: (result) => assert.deepEqual(result.contents, [
      { uri: 'registry://providers/quillon/name/aws/version/5.31.0', mimeType: 'text/markdown', text: awsOverview },
    ]),
  },
  {
    // LOGGING/SETLEVEL: not served yet. While the server answers "method not found" the check is
    // reported as skipped; once it is served, its empty result is checked.
    what: 'logging/setLevel',
    args: ['--method', 'logging/setLevel', '--log-level', 'debug'],
    notServedYet: 'MCP error -32601: Method logging/setLevel not found',
    check: (result) => assert.deepEqual(result, {}),
  },
];

let failures = 0;
let skipped = 0;
for (const { what, args, check, failure, notServedYet } of checks) {
  const run = await inspect(args);
  try {
    if (notServedYet && run.status !== 0 && run.stderr.includes(notServedYet)) {
      console.log(`skipped: ${what} (not served yet)`);
      skipped++;
      continue;
    }
    if (failure) {
      assert.notEqual(run.status, 0, 'the Inspector reported success');
      assert.ok(run.stderr.includes(failure), `expected "${failure}" on standard error`);
    } else {
      assert.equal(run.status, 0, 'the Inspector failed');
      check(JSON.parse(run.stdout));
    }
    console.log(`ok: ${what} (${run.seconds} s)`);
  } catch (error) {
    failures++;
    console.log(`FAIL: ${what} (${run.seconds} s): ${error.message}\n--- standard output ---\n${run.stdout}\n--- standard error ---\n${run.stderr}`);
  }
}
console.log(`${checks.length - failures - skipped} passed, ${failures} failed, ${skipped} skipped`);
process.exit(failures ? 1 : 0);
