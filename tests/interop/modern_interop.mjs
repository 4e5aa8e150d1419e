// Drives corvane-mcp-server through the MCP TypeScript SDK v2 client (@modelcontextprotocol/client),
// which probes with server/discover and so runs on the stateless 2026-07-28 revision, over stdio or
// over Streamable HTTP. Every request of the v1 interop test is sent both ways, and each modern
// answer must be the legacy one (from the v1 SDK over stdio, whose texts interop.mjs checks one by
// one) as that revision shapes it: the server named in _meta, cache hints on the lists and reads, a
// tool's registry failure as a result with isError and the same text, -32602 for a missing resource;
// log entries reach the client only for a request whose _meta names a log level.
//
// Usage: CORVANE_REGISTRY_URL=http://127.0.0.1:PORT node modern_interop.mjs SERVER_BINARY FIXTURES_DIR stdio|http
// Exits 0 when every check passed, 1 otherwise.

import assert from 'node:assert/strict';

import { Client as ModernClient, ProtocolError, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport as ModernStdioTransport } from '@modelcontextprotocol/client/stdio';
import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as LegacyStdioTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { checkRunner, localEnv, startHttpServer } from './harness.mjs';

const [serverBinary, , transportName] = process.argv.slice(2);
if (!serverBinary || !['stdio', 'http'].includes(transportName) || !process.env.CORVANE_REGISTRY_URL) {
  console.error('usage: CORVANE_REGISTRY_URL=URL node modern_interop.mjs SERVER_BINARY FIXTURES_DIR stdio|http');
  process.exit(2);
}

const TOKEN = 'interop-token-7a2e';
const requestOptions = { timeout: 20_000 };
const WHOLE_RUN_TIMEOUT_MS = 120_000;
const SERVER_INFO = { name: 'corvane-mcp-server', version: '0.1.0' };
const SERVER_META = { 'io.modelcontextprotocol/serverInfo': SERVER_INFO };
const LIST_HINTS = { ttlMs: 3_600_000, cacheScope: 'public' };
const READ_HINTS = { ttlMs: 60_000, cacheScope: 'public' };

// The requests of the v1 interop test except ping, which the 2026-07-28 revision removed:
// [what, how to send it, the cache hints its modern result carries].
const requests = [
  ['tools/list', (c) => c.listTools(undefined, requestOptions), LIST_HINTS],
  ['resources/list', (c) => c.listResources(undefined, requestOptions), LIST_HINTS],
  ['resources/templates/list', (c) => c.listResourceTemplates(undefined, requestOptions), LIST_HINTS],
  ...[
    { name: 'resolveProviderDocID', arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 's3_bucket', providerDataType: 'resources', providerVersion: 'latest' } },
    { name: 'resolveProviderDocID', arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 'aws', providerDataType: 'guides', providerVersion: '5.31.0' } },
    { name: 'resolveProviderDocID', arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 'aws', providerDataType: 'overview', providerVersion: '5.31.0' } },
    { name: 'getProviderDocs', arguments: { providerDocID: '8894603' } },
    { name: 'searchModules', arguments: { moduleQuery: 'aws vpc' } },
    { name: 'moduleDetails', arguments: { moduleID: 'quillon/vpc/aws/5.1.0' } },
    { name: 'getProviderDocs', arguments: { providerDocID: '0000000' } },
    { name: 'moduleDetails', arguments: { moduleID: 'nobody/none/aws/0.0.1' } },
    { name: 'noSuchTool', arguments: {} },
  ].map((call) => [`tools/call ${call.name} ${JSON.stringify(call.arguments)}`, (c) => c.callTool(call, undefined, requestOptions), {}]),
  ...[
    'registry://providersproviders/official',
    'registry://providersproviders/partner',
    'registry://providers/quillon/name/aws/version/5.31.0',
    'registry://providers/acme/name/widgets/version/latest',
    'registry://providers/quillon/name/aws',
  ].map((uri) => [`resources/read ${uri}`, (c) => c.readResource({ uri }, requestOptions), READ_HINTS]),
];

async function legacyOutcome(send, client) {
  try {
    return { result: await send(client) };
  } catch (error) {
    if (!(error instanceof McpError)) throw error;
    return { error: { code: error.code, message: error.message.replace(/^MCP error -?\d+: /, '') } };
  }
}

async function modernOutcome(send, client) {
  try {
    return { result: await send(client) };
  } catch (error) {
    if (!(error instanceof ProtocolError)) throw error;
    return { error: { code: error.code, message: error.message } };
  }
}

// The two readable-link templates, which this revision adds to the provider one.
const LINK_TEMPLATES = ['registry://provider-docs/{providerDocID}', 'registry://modules/{namespace}/{name}/{provider}/{version}'];

// A modern outcome without what this revision adds for the model (titles, output schemas, the
// link templates, structured content and resource links), to be compared with the legacy one.
function withoutAdditions(what, outcome) {
  const result = outcome.result;
  if (!result) return outcome;
  const stripped = { ...result };
  if (what === 'tools/list') stripped.tools = result.tools.map(({ title, outputSchema, ...tool }) => tool);
  if (what === 'resources/list') stripped.resources = result.resources.map(({ title, ...resource }) => resource);
  if (what === 'resources/templates/list') {
    stripped.resourceTemplates = result.resourceTemplates
      .filter((t) => !LINK_TEMPLATES.includes(t.uriTemplate))
      .map(({ title, ...t }) => t);
  }
  if (what.startsWith('tools/call') && result.content) {
    delete stripped.structuredContent;
    stripped.content = result.content.filter((item) => item.type !== 'resource_link');
  }
  return { result: stripped };
}

// The legacy outcome as the 2026-07-28 revision gives it.
function modernForm(what, legacy, hints) {
  if (legacy.result) return { result: { ...legacy.result, ...hints, _meta: SERVER_META } };
  const { code, message } = legacy.error;
  if (what.startsWith('tools/call') && code === -32603) {
    return { result: { content: [{ type: 'text', text: message }], isError: true, _meta: SERVER_META } };
  }
  if (code === -32002) return { error: { code: -32602, message } };
  return legacy;
}


const runner = checkRunner();
const check = runner.check;

async function main() {
  const env = localEnv({ CORVANE_MCP_TOKEN: TOKEN });
  const watchdog = setTimeout(() => {
    console.log(`FAIL the whole run took longer than ${WHOLE_RUN_TIMEOUT_MS / 1000} s`);
    process.exit(1);
  }, WHOLE_RUN_TIMEOUT_MS);

  const legacy = new LegacyClient({ name: 'corvane-interop-legacy', version: '1.0.0' });
  await legacy.connect(new LegacyStdioTransport({ command: serverBinary, args: ['stdio'], env, stderr: 'ignore' }), requestOptions);

  let httpServer;
  let transport;
  if (transportName === 'http') {
    const [child, url, stderr] = await startHttpServer(serverBinary, env);
    httpServer = { child, stderr };
    transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } } });
  } else {
    transport = new ModernStdioTransport({ command: serverBinary, args: ['stdio'], env, stderr: 'ignore' });
  }
  const modern = new ModernClient({ name: 'corvane-interop-modern', version: '1.0.0' }, { versionNegotiation: { mode: 'auto' } });

  let connected = false;
  await check(`the v2 client negotiates 2026-07-28 over ${transportName}, with no handshake`, async () => {
    await modern.connect(transport, requestOptions);
    connected = true;
    assert.equal(modern.getProtocolEra(), 'modern');
    assert.equal(modern.getNegotiatedProtocolVersion(), '2026-07-28');
    assert.deepEqual(modern.getServerVersion(), SERVER_INFO);
    assert.deepEqual(modern.getServerCapabilities(), { completions: {}, logging: {}, resources: {}, tools: {} });
  });

  if (connected) {
    for (const [what, send, hints] of requests) {
      await check(`${what}: the legacy answer in the 2026-07-28 form`, async () => {
        const [got, reference] = [await modernOutcome(send, modern), await legacyOutcome(send, legacy)];
        assert.deepEqual(withoutAdditions(what, got), modernForm(what, reference, hints));
        // The client has checked structuredContent against the tool's outputSchema already.
        if (what.startsWith('tools/call') && got.result && !got.result.isError) assert.ok(got.result.structuredContent);
      });
    }
    await check('every tool has a title and an outputSchema, every template a title', async () => {
      const { tools } = await modern.listTools(undefined, requestOptions);
      for (const tool of tools) {
        assert.ok(tool.title, `${tool.name} has no title`);
        assert.equal(tool.outputSchema?.type, 'object', `${tool.name} has no object outputSchema`);
      }
      const { resourceTemplates } = await modern.listResourceTemplates(undefined, requestOptions);
      assert.deepEqual(resourceTemplates.filter((t) => !t.title), []);
    });
    await check('a resource link of a listing reads back as the tool text for its ID', async () => {
      const search = await modern.callTool({ name: 'searchModules', arguments: { moduleQuery: 'aws vpc' } }, undefined, requestOptions);
      const link = search.content.find((item) => item.type === 'resource_link');
      assert.equal(link.uri, 'registry://modules/quillon/vpc/aws/5.1.0');
      const read = await modern.readResource({ uri: link.uri }, requestOptions);
      const details = await modern.callTool({ name: 'moduleDetails', arguments: { moduleID: 'quillon/vpc/aws/5.1.0' } }, undefined, requestOptions);
      assert.equal(read.contents[0].text, details.content[0].text);
    });
    await check('the provider template completes its version, newest first', async () => {
      const answer = await modern.complete({
        ref: { type: 'ref/resource', uri: 'registry://providers/{namespace}/name/{name}/version/{version}' },
        argument: { name: 'version', value: '5.3' },
        context: { arguments: { namespace: 'quillon', name: 'aws' } },
      }, requestOptions);
      assert.deepEqual(answer.completion, { values: ['5.31.0', '5.30.0'], total: 2, hasMore: false });
    });
    await check('a registry failure reaches the model as an isError result', async () => {
      const failed = await modern.callTool({ name: 'getProviderDocs', arguments: { providerDocID: '0000000' } }, undefined, requestOptions);
      assert.equal(failed.isError, true);
      assert.match(failed.content[0].text, /^Error fetching provider-docs\/0000000/);
    });
    // Here arguments are held to the tool's inputSchema before the handler runs (the legacy era
    // answers this call with its handler's own text).
    await check('an argument the schema requires is named when it is missing', async () => {
      const failed = await modern.callTool({ name: 'resolveProviderDocID', arguments: { providerNamespace: 'quillon', serviceSlug: 's3' } }, undefined, requestOptions);
      assert.deepEqual(failed, { content: [{ type: 'text', text: 'argument providerName is required' }], isError: true, _meta: SERVER_META });
    });
    // Log entries go to a request that names a level in its _meta, and only about that request.
    await check('notifications/message only for the request that asks for a log level', async () => {
      const entries = [];
      modern.setNotificationHandler('notifications/message', (notification) => entries.push(notification.params));
      const failing = { name: 'getProviderDocs', arguments: { providerDocID: '0000000' } };
      await modern.callTool(failing, undefined, requestOptions);
      assert.deepEqual(entries, [], 'a request without a log level got log entries');
      await modern.callTool({ ...failing, _meta: { 'io.modelcontextprotocol/logLevel': 'error' } }, undefined, requestOptions);
      assert.ok(entries.length > 0, 'no log entry arrived');
      for (const entry of entries) {
        assert.equal(entry.level, 'error');
        assert.equal(entry.logger, 'corvane-mcp-server');
        assert.match(entry.data, /provider-docs\/0000000/);
      }
    });
  }

  await modern.close();
  await legacy.close();
  if (httpServer) {
    httpServer.child.kill('SIGTERM');
    const exitCode = await new Promise((resolve) => httpServer.child.on('exit', (code) => resolve(code)));
    await check('the http server exits 0 on SIGTERM, with no sanitizer report', async () => {
      assert.equal(exitCode, 0);
      assert.doesNotMatch(httpServer.stderr(), /AddressSanitizer|LeakSanitizer|runtime error:/);
    });
  }
  clearTimeout(watchdog);

  console.log(`${runner.passed} passed, ${runner.failures.length} failed`);
  if (runner.failures.length > 0) {
    if (httpServer) console.log('--- http server standard error ---\n' + httpServer.stderr());
    process.exit(1);
  }
}

main().catch((error) => {
  console.log(`FAIL ${error?.stack ?? error}`);
  process.exit(1);
});
