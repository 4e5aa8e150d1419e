// Drives corvane-mcp-server through the official MCP TypeScript SDK client over stdio, the way an
// assistant does, against the fake registry serving testdata/interop. The SDK validates every
// result with its own schemas; on top of that each text is compared with what the server must say.
//
// Usage: CORVANE_REGISTRY_URL=http://127.0.0.1:PORT node interop.mjs SERVER_BINARY FIXTURES_DIR
// Exits 0 when every check passed, 1 otherwise (each failure is printed with its reason).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, LoggingMessageNotificationSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const [serverBinary, fixturesDir] = process.argv.slice(2);
if (!serverBinary || !fixturesDir || !process.env.CORVANE_REGISTRY_URL) {
  console.error('usage: CORVANE_REGISTRY_URL=URL node interop.mjs SERVER_BINARY FIXTURES_DIR');
  process.exit(2);
}

const REQUEST_TIMEOUT_MS = 20_000;
// A hung server must not hold the test until CTest's own limit.
const WHOLE_RUN_TIMEOUT_MS = 120_000;
const requestOptions = { timeout: REQUEST_TIMEOUT_MS };

// The document texts come back exactly as the registry holds them.
function fixtureContent(file) {
  return JSON.parse(fs.readFileSync(path.join(fixturesDir, file), 'utf8')).data.attributes.content;
}
const awsOverview = fixtureContent('doc-9000001.json');
const widgetsOverview = fixtureContent('doc-9100001.json') + fixtureContent('doc-9100002.json');
const s3BucketDoc = fixtureContent('doc-8894603.json');

// Every tool only reads from the registry.
const READ_ONLY_ANNOTATIONS = { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true };

// Each tool as it is listed, from the golden files next to the fixtures (testdata/golden/tools).
const TOOL_NAMES = ['getProviderDocs', 'moduleDetails', 'resolveProviderDocID', 'searchModules'];
const GOLDEN_TOOLS = Object.fromEntries(
  TOOL_NAMES.map((name) => [name, JSON.parse(fs.readFileSync(path.join(fixturesDir, '..', 'golden', 'tools', `${name}.json`), 'utf8'))]),
);

const LISTING_LEGEND =
  'Each result includes:\n- providerDocID: cvprovider-compatible identifier\n- Title: Service or resource name\n- Category: Type of document\n' +
  'For best results, select libraries based on the serviceSlug match and category of information requested.\n\n---\n\n';

const MODULE_LEGEND =
  '- moduleID: The module ID (format: namespace/name/provider-name/module-version)\n' +
  '- Name: The name of the module\n' +
  '- Description: A short description of the module\n' +
  '- Downloads: The total number of times the module has been downloaded\n' +
  '- Verified: Verification status of the module\n' +
  '- Published: The date and time when the module was published\n';

const toolCalls = [
  {
    what: 'resolveProviderDocID, resources through the v1 index with the latest version looked up',
    name: 'resolveProviderDocID',
    arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 's3_bucket', providerDataType: 'resources', providerVersion: 'latest' },
    text:
      'Available Documentation (top matches) for resources in Corvane provider quillon/aws version: 5.31.0\n\n' +
      LISTING_LEGEND +
      '- providerDocID: 8894603\n- Title: aws_s3_bucket\n- Category: resources\n---\n' +
      '- providerDocID: 8894604\n- Title: aws_s3_bucket_policy\n- Category: resources\n---\n',
  },
  {
    what: 'resolveProviderDocID, guides through the paged v2 listing',
    name: 'resolveProviderDocID',
    arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 'aws', providerDataType: 'guides', providerVersion: '5.31.0' },
    text:
      '# aws provider docs\n\n' +
      'Available Documentation (top matches) for guides in Corvane provider quillon/aws version: 5.31.0\n\n' +
      LISTING_LEGEND +
      '- providerDocID: 8906901\n- Title: Custom Service Endpoint Configuration\n- Category: guides\n---\n' +
      '- providerDocID: 8906902\n- Title: Corvane AWS Provider Version 5 Upgrade Guide\n- Category: guides\n---\n' +
      '- providerDocID: 8906903\n- Title: Resource Tagging\n- Category: guides\n---\n',
  },
  {
    what: 'resolveProviderDocID, overview',
    name: 'resolveProviderDocID',
    arguments: { providerName: 'aws', providerNamespace: 'quillon', serviceSlug: 'aws', providerDataType: 'overview', providerVersion: '5.31.0' },
    text: '# aws provider docs\n\n' + awsOverview,
  },
  {
    what: 'getProviderDocs',
    name: 'getProviderDocs',
    arguments: { providerDocID: '8894603' },
    text: s3BucketDoc,
  },
  {
    what: 'searchModules, most downloaded first',
    name: 'searchModules',
    arguments: { moduleQuery: 'aws vpc' },
    text:
      'Available Corvane Modules (top matches) for aws vpc\n\n Each result includes:\n' +
      MODULE_LEGEND +
      '\n\n---\n\n' +
      '- moduleID: quillon/vpc/aws/5.1.0\n- Name: vpc\n- Description: Corvane module which creates VPC resources on AWS\n' +
      '- Downloads: 1234567\n- Verified: true\n- Published: 2024-06-01 10:20:30 +0000 UTC\n---\n\n' +
      '- moduleID: someone/vpc-lite/aws/1.0.0\n- Name: vpc-lite\n- Description: VPC without NAT gateways\n' +
      '- Downloads: 98000\n- Verified: false\n- Published: 0001-01-01 00:00:00 +0000 UTC\n---\n\n' +
      '- moduleID: acme/network-vpc/aws/0.3.2\n- Name: network-vpc\n- Description: A small VPC with public and private subnets\n' +
      '- Downloads: 5400\n- Verified: false\n- Published: 2023-04-05 06:07:08.12 +0000 UTC\n---\n\n',
  },
  {
    what: 'moduleDetails',
    name: 'moduleDetails',
    arguments: { moduleID: 'quillon/vpc/aws/5.1.0' },
    text:
      '# registry://modules/quillon/vpc\n\n' +
      '**Description:** Corvane module which creates VPC resources on AWS\n\n' +
      '**Module Version:** 5.1.0\n\n' +
      '**Namespace:** quillon\n\n' +
      '**Source:** https://code.corvane.example/quillon/corvane-aws-vpc\n\n' +
      '### Inputs\n\n| Name | Type | Description | Default | Required |\n|---|---|---|---|---|\n' +
      '| cidr | string | The IPv4 CIDR block for the VPC | `10.0.0.0/16` | false |\n' +
      '| name | string | Name to be used on all the resources as identifier | `<nil>` | true |\n' +
      '| azs | list(string) | Availability zones in the region | `[eu-west-1a eu-west-1b]` | false |\n' +
      '| max_ips | number | Upper bound of addresses to plan for | `1e+06` | false |\n' +
      '| enable_nat_gateway | bool | Provision NAT gateways for the private networks | `false` | false |\n' +
      '| tags | map(string) | Tags for every resource | `map[Env:dev Owner:platform]` | false |\n' +
      '\n' +
      '### Outputs\n\n| Name | Description |\n|---|---|\n' +
      '| vpc_id | The ID of the VPC |\n| private_subnets | List of IDs of private subnets |\n\n' +
      '### Provider Dependencies\n\n| Name | Namespace | Source | Version |\n|---|---|---|---|\n' +
      '| aws | quillon | quillon/aws | >= 5.0 |\n\n' +
      '### Examples\n\n' +
      '#### complete\n\n**Readme:**\n\n# Complete VPC\n\nConfiguration in this directory creates a VPC with every option set.\n\n' +
      '#### simple\n\n' +
      '\n',
  },
];

const resourceReads = [
  {
    what: 'official providers list',
    uri: 'registry://providersproviders/official',
    contents: [{ uri: 'registry://providers/quillon/name/aws/version/5.31.0', mimeType: 'text/markdown', text: '# aws Provider \n\n ' + awsOverview }],
  },
  {
    what: 'partner providers list (two overview parts joined)',
    uri: 'registry://providersproviders/partner',
    contents: [{ uri: 'registry://providers/acme/name/widgets/version/1.2.0', mimeType: 'text/markdown', text: '# widgets Provider \n\n ' + widgetsOverview }],
  },
  {
    what: 'provider details template, exact version',
    uri: 'registry://providers/quillon/name/aws/version/5.31.0',
    contents: [{ uri: 'registry://providers/quillon/name/aws/version/5.31.0', mimeType: 'text/markdown', text: awsOverview }],
  },
  {
    what: 'provider details template, latest version (the reply keeps the requested URI)',
    uri: 'registry://providers/acme/name/widgets/version/latest',
    contents: [{ uri: 'registry://providers/acme/name/widgets/version/latest', mimeType: 'text/markdown', text: widgetsOverview }],
  },
];

// Failures must reach the client as JSON-RPC errors, not as results.
const failingRequests = [
  {
    what: 'getProviderDocs for an unknown document (handler error)',
    send: (client) => client.callTool({ name: 'getProviderDocs', arguments: { providerDocID: '0000000' } }, undefined, requestOptions),
    code: -32603,
    message: 'Error fetching provider-docs/0000000, please make sure providerDocID is valid and the resolveProviderDocID tool has run prior: error: 404 Not Found',
  },
  {
    what: 'moduleDetails for an unknown module (handler error)',
    send: (client) => client.callTool({ name: 'moduleDetails', arguments: { moduleID: 'nobody/none/aws/0.0.1' } }, undefined, requestOptions),
    code: -32603,
    message: 'no module(s) found for nobody/none/aws/0.0.1,',
  },
  {
    what: 'resolveProviderDocID without providerName (handler error)',
    send: (client) => client.callTool({ name: 'resolveProviderDocID', arguments: { providerNamespace: 'quillon', serviceSlug: 's3' } }, undefined, requestOptions),
    code: -32603,
    message: 'providerName is required and must be a string',
  },
  {
    what: 'resources/subscribe without a uri',
    send: (client) => client.request({ method: 'resources/subscribe', params: {} }, EmptyResultSchema, requestOptions),
    code: -32602,
    message: 'uri is required',
  },
  {
    what: 'unknown tool',
    send: (client) => client.callTool({ name: 'noSuchTool', arguments: {} }, undefined, requestOptions),
    code: -32602,
    message: "tool 'noSuchTool' not found: tool not found",
  },
  {
    what: 'resource URI that fits neither a resource nor the template',
    send: (client) => client.readResource({ uri: 'registry://providers/quillon/name/aws' }, requestOptions),
    code: -32002,
    message: "handler not found for resource URI 'registry://providers/quillon/name/aws': resource not found",
  },
];


let passed = 0;
const failures = [];
async function check(what, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${what}`);
  } catch (error) {
    failures.push(what);
    console.log(`FAIL ${what}\n${indent(describe(error))}`);
  }
}
function describe(error) {
  if (error instanceof assert.AssertionError) return error.message;
  if (error instanceof McpError) return `${error.name} code ${error.code}: ${error.message}`;
  return error?.stack ?? String(error);
}
function indent(text) {
  return text.replace(/^/gm, '     ');
}

async function expectRpcError(request, client) {
  let result;
  try {
    result = await request.send(client);
  } catch (error) {
    assert.ok(error instanceof McpError, `expected an McpError, got ${describe(error)}`);
    assert.equal(error.code, request.code, `error code (message: ${error.message})`);
    assert.equal(error.message, `MCP error ${request.code}: ${request.message}`);
    return;
  }
  assert.fail(`expected a JSON-RPC error ${request.code}, got the result ${JSON.stringify(result)}`);
}

async function main() {
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-interop-'));
  const logFile = path.join(logDir, 'server.log');
  // Proxies from the caller's environment must not catch the loopback registry.
  const env = { ...process.env, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy']) delete env[name];

  const transport = new StdioClientTransport({ command: serverBinary, args: ['stdio', '--log-file', logFile], env, stderr: 'pipe' });
  let serverStderr = '';
  transport.stderr.on('data', (chunk) => (serverStderr += chunk));
  const client = new Client({ name: 'corvane-interop-test', version: '1.0.0' });

  const watchdog = setTimeout(() => {
    console.log(`FAIL the whole run took longer than ${WHOLE_RUN_TIMEOUT_MS / 1000} s`);
    dumpServerOutput(serverStderr, logFile);
    if (transport.pid) process.kill(transport.pid, 'SIGKILL');
    process.exit(1);
  }, WHOLE_RUN_TIMEOUT_MS);

  let connected = false;
  await check('initialize: the SDK accepts the handshake', async () => {
    await client.connect(transport, requestOptions);
    connected = true;
    assert.deepEqual(client.getServerVersion(), { name: 'corvane-mcp-server', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), {
      logging: {},
      resources: { subscribe: true, listChanged: true },
      tools: { listChanged: true },
    });
    assert.equal(client.getInstructions(), undefined);
  });

  if (connected) {
    await check('ping', async () => assert.deepEqual(await client.ping(requestOptions), {}));

    await check('tools/list', async () => {
      const { tools, nextCursor } = await client.listTools(undefined, requestOptions);
      assert.deepEqual(tools.map((tool) => tool.name), TOOL_NAMES);
      assert.equal(nextCursor, undefined);
      for (const tool of tools) {
        assert.deepEqual(tool.annotations, READ_ONLY_ANNOTATIONS, `${tool.name} annotations`);
        assert.equal(tool.description, GOLDEN_TOOLS[tool.name].description, `${tool.name} description`);
        assert.equal(tool.inputSchema.type, 'object', `${tool.name} schema type`);
      }
      const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
      assert.deepEqual(byName.getProviderDocs.inputSchema, GOLDEN_TOOLS.getProviderDocs.inputSchema);
      const resolve = byName.resolveProviderDocID.inputSchema;
      assert.deepEqual(Object.keys(resolve.properties), ['providerDataType', 'providerName', 'providerNamespace', 'providerVersion', 'serviceSlug']);
      assert.deepEqual(resolve.required, ['providerName', 'providerNamespace', 'serviceSlug']);
      assert.deepEqual(resolve.properties.providerDataType.enum, ['resources', 'data-sources', 'functions', 'guides', 'overview']);
      assert.equal(resolve.properties.providerDataType.default, 'resources');
      const search = byName.searchModules.inputSchema;
      assert.deepEqual(search.required, ['moduleQuery']);
      assert.deepEqual(search.properties.currentOffset, { default: 0, description: 'Current offset for pagination', minimum: 0, type: 'number' });
      assert.deepEqual(byName.moduleDetails.inputSchema.required, ['moduleID']);
    });

    await check('resources/list', async () => {
      const { resources } = await client.listResources(undefined, requestOptions);
      assert.deepEqual(resources, [
        { uri: 'registry://providersproviders/official', name: 'Official Providers list', description: 'Official Providers list', mimeType: 'text/markdown' },
        { uri: 'registry://providersproviders/partner', name: 'Partner Providers list', description: 'Partner Providers list', mimeType: 'text/markdown' },
      ]);
    });

    await check('resources/templates/list', async () => {
      const { resourceTemplates } = await client.listResourceTemplates(undefined, requestOptions);
      assert.deepEqual(resourceTemplates, [
        {
          uriTemplate: 'registry://providers/{namespace}/name/{name}/version/{version}',
          name: 'Provider details',
          description: 'Describes details for a Corvane provider',
          mimeType: 'text/markdown',
        },
      ]);
    });

    for (const call of toolCalls) {
      await check(`tools/call ${call.what}`, async () => {
        const result = await client.callTool({ name: call.name, arguments: call.arguments }, undefined, requestOptions);
        assert.equal(result.isError, undefined, 'isError');
        assert.equal(result.content.length, 1, 'one content item');
        assert.equal(result.content[0].type, 'text');
        assert.equal(result.content[0].text, call.text);
      });
    }

    for (const read of resourceReads) {
      await check(`resources/read ${read.what}`, async () => {
        const result = await client.readResource({ uri: read.uri }, requestOptions);
        assert.deepEqual(result.contents, read.contents);
      });
    }

    // Announced with the resources capability; the resources never change, so no update follows.
    for (const [method, send] of [
      ['resources/subscribe', (params) => client.subscribeResource(params, requestOptions)],
      ['resources/unsubscribe', (params) => client.unsubscribeResource(params, requestOptions)],
    ]) {
      for (const uri of ['registry://providersproviders/official', 'registry://providers/quillon/name/aws/version/latest']) {
        await check(`${method} ${uri}`, async () => assert.deepEqual(await send({ uri }), {}));
      }
    }

    for (const request of failingRequests) {
      await check(`error reply: ${request.what}`, () => expectRpcError(request, client));
    }

    await check('the server still answers after the errors', async () => assert.deepEqual(await client.ping(requestOptions), {}));

    // Announced with the logging capability: once a level is chosen, the server's own entries at
    // that level or more severe arrive as notifications/message.
    await check('logging/setLevel, then a failing call delivers its error entry', async () => {
      const messages = [];
      client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => messages.push(notification.params));
      assert.deepEqual(await client.setLoggingLevel('error', requestOptions), {});
      await assert.rejects(failingRequests[0].send(client));
      await client.ping(requestOptions);  // the notice is queued before the reply; let it arrive
      for (let i = 0; i < 50 && messages.length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 20));
      assert.ok(messages.length >= 1, 'a notifications/message arrived');
      assert.equal(messages[0].level, 'error');
      assert.equal(messages[0].logger, 'corvane-mcp-server');
      assert.match(messages[0].data, /^Error in Error fetching provider-docs\/0000000/);
    });
  }

  await client.close();
  clearTimeout(watchdog);

  await check('standard error holds the banner and no sanitizer report', async () => {
    assert.ok(serverStderr.startsWith('Orvix Corvane MCP Server running on stdio\n'), `standard error: ${JSON.stringify(serverStderr.slice(0, 500))}`);
    assert.doesNotMatch(serverStderr, /AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:/);
  });

  console.log(`${passed} passed, ${failures.length} failed`);
  if (failures.length > 0) {
    dumpServerOutput(serverStderr, logFile);
    process.exit(1);
  }
  fs.rmSync(logDir, { recursive: true, force: true });
}

function dumpServerOutput(stderr, logFile) {
  console.log('--- server standard error ---\n' + stderr);
  let log = '';
  try {
    log = fs.readFileSync(logFile, 'utf8');
  } catch {
    log = '(no log file)';
  }
  const lines = log.split('\n');
  console.log(`--- server log file ${logFile} (last 80 lines) ---\n` + lines.slice(-80).join('\n'));
}

main().catch((error) => {
  console.log(`FAIL ${describe(error)}`);
  process.exit(1);
});
