// Drives `corvane-mcp-server http` through the official MCP TypeScript SDK client over its
// Streamable HTTP transport, with a bearer token, and checks that every answer (each tool, both
// resources, the template, the errors) equals the one the same SDK gets over stdio, whose texts
// interop.mjs checks one by one. The SDK validates every result with its own schemas.
//
// Usage: CORVANE_REGISTRY_URL=http://127.0.0.1:PORT node http_interop.mjs SERVER_BINARY [FIXTURES_DIR]
// Exits 0 when every check passed, 1 otherwise.

import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { checkRunner, localEnv, startHttpServer } from './harness.mjs';

const [serverBinary] = process.argv.slice(2);
if (!serverBinary || !process.env.CORVANE_REGISTRY_URL) {
  console.error('usage: CORVANE_REGISTRY_URL=URL node http_interop.mjs SERVER_BINARY');
  process.exit(2);
}

const TOKEN = 'interop-token-5f1c';
const requestOptions = { timeout: 20_000 };
const WHOLE_RUN_TIMEOUT_MS = 120_000;

// Every request of the stdio interop test: name, and how to send it.
const requests = [
  ['ping', (c) => c.ping(requestOptions)],
  ['tools/list', (c) => c.listTools(undefined, requestOptions)],
  ['resources/list', (c) => c.listResources(undefined, requestOptions)],
  ['resources/templates/list', (c) => c.listResourceTemplates(undefined, requestOptions)],
  ...[
    { name: 'resolveProviderDocID', arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 's3_bucket', providerDataType: 'resources', providerVersion: 'latest' } },
    { name: 'resolveProviderDocID', arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 'aws', providerDataType: 'guides', providerVersion: '5.31.0' } },
    { name: 'resolveProviderDocID', arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 'aws', providerDataType: 'overview', providerVersion: '5.31.0' } },
    { name: 'getProviderDocs', arguments: { providerDocID: '8894603' } },
    { name: 'searchModules', arguments: { moduleQuery: 'aws vpc' } },
    { name: 'moduleDetails', arguments: { moduleID: 'quillon/vpc/aws/5.1.0' } },
    { name: 'getProviderDocs', arguments: { providerDocID: '0000000' } },
    { name: 'moduleDetails', arguments: { moduleID: 'nobody/none/aws/0.0.1' } },
    { name: 'resolveProviderDocID', arguments: { providerNamespace: 'quillon', serviceSlug: 's3' } },
    { name: 'noSuchTool', arguments: {} },
  ].map((call) => [`tools/call ${call.name} ${JSON.stringify(call.arguments)}`, (c) => c.callTool(call, undefined, requestOptions)]),
  ...[
    'registry://providersproviders/official',
    'registry://providersproviders/partner',
    'registry://providers/quillon/name/aws/version/5.31.0',
    'registry://providers/acme/name/widgets/version/latest',
    'registry://providers/quillon/name/aws',
  ].map((uri) => [`resources/read ${uri}`, (c) => c.readResource({ uri }, requestOptions)]),
];

// A result, or the JSON-RPC error that came instead.
async function outcome(send, client) {
  try {
    return { result: await send(client) };
  } catch (error) {
    if (error instanceof McpError) return { error: { code: error.code, message: error.message } };
    throw error;
  }
}


const runner = checkRunner((error) => error?.message ?? String(error));
const check = runner.check;

async function main() {
  const env = localEnv({ CORVANE_MCP_TOKEN: TOKEN });
  const watchdog = setTimeout(() => {
    console.log(`FAIL the whole run took longer than ${WHOLE_RUN_TIMEOUT_MS / 1000} s`);
    process.exit(1);
  }, WHOLE_RUN_TIMEOUT_MS);

  const [child, url, serverStderr] = await startHttpServer(serverBinary, env);
  const stdio = new Client({ name: 'corvane-interop-stdio', version: '1.0.0' });
  await stdio.connect(new StdioClientTransport({ command: serverBinary, args: ['stdio'], env, stderr: 'ignore' }), requestOptions);

  await check('a client without the token is refused (401, Unauthorized)', async () => {
    const refused = new Client({ name: 'corvane-interop-no-token', version: '1.0.0' });
    await assert.rejects(refused.connect(new StreamableHTTPClientTransport(new URL(url)), requestOptions), /Unauthorized/);
  });

  const http = new Client({ name: 'corvane-interop-http', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } } });
  let connected = false;
  await check('initialize over Streamable HTTP: the same server and capabilities, no session', async () => {
    await http.connect(transport, requestOptions);
    connected = true;
    assert.deepEqual(http.getServerVersion(), stdio.getServerVersion());
    assert.deepEqual(http.getServerVersion(), { name: 'corvane-mcp-server', version: '0.1.0' });
    assert.deepEqual(http.getServerCapabilities(), stdio.getServerCapabilities());
    assert.equal(transport.sessionId, undefined);
  });

  if (connected) {
    for (const [what, send] of requests) {
      await check(`${what}: the stdio answer`, async () => {
        const [overHttp, overStdio] = [await outcome(send, http), await outcome(send, stdio)];
        assert.deepEqual(overHttp, overStdio);
      });
    }
    // Each request stands alone: a second client that never sent initialize gets the same answers.
    await check('a request without initialize is answered the same', async () => {
      const response = await fetch(url, {
        method: 'POST',
        headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'resources/templates/list' }),
      });
      assert.equal(response.status, 200);
      assert.deepEqual((await response.json()).result, await stdio.listResourceTemplates(undefined, requestOptions));
    });
  }

  await http.close();
  await stdio.close();
  child.kill('SIGTERM');
  const exitCode = await new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  clearTimeout(watchdog);
  await check('the http server exits 0 on SIGTERM, with no sanitizer report and no token in its log', async () => {
    assert.equal(exitCode, 0);
    assert.doesNotMatch(serverStderr(), /AddressSanitizer|LeakSanitizer|runtime error:/);
    assert.ok(!serverStderr().includes(TOKEN), 'the token reached the log');
  });

  console.log(`${runner.passed} passed, ${runner.failures.length} failed`);
  if (runner.failures.length > 0) {
    console.log('--- http server standard error ---\n' + serverStderr());
    process.exit(1);
  }
}

main().catch((error) => {
  console.log(`FAIL ${error?.stack ?? error}`);
  process.exit(1);
});
