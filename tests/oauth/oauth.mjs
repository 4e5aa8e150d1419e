// The http command as an OAuth resource server of a real authorization server: oidc-provider, in
// this process on a loopback port, issues JWT access tokens by client credentials for the resource
// (its resource indicators feature). The MCP SDK client finds it from the server's 401 and calls a
// tool; tokens that must not pass are made by that server too (another audience, another scope, an
// hour back on its clock) or changed here (another key, alg none). Then its keys rotate, and it goes
// away and comes back.
// Usage: node oauth.mjs SERVER_BINARY WORK_DIR   (CORVANE_REGISTRY_URL: the fake registry)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ClientCredentialsProvider } from '@modelcontextprotocol/sdk/client/auth-extensions.js';

import { CLIENT, SCOPE, authorizationServer, issueToken, privateJwk } from './authorization_server.mjs';

const [serverBinary, work] = process.argv.slice(2);
const OTHER_RESOURCE = 'https://other.example/mcp';
const children = [];
const tokensSeen = [];

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function freePort() {
  const probe = http.createServer();
  const port = await listen(probe);
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// ---- the authorization server: one of two providers for the same issuer answers, so that its keys
// can rotate under a running resource server
const authServer = http.createServer((req, res) => {
  if (req.url.startsWith('/jwks')) jwksRequests += 1;
  active(req, res);
});
let jwksRequests = 0;
const authPort = await listen(authServer);
const issuer = `http://127.0.0.1:${authPort}`;
const mcpPort = await freePort();
const resource = `http://127.0.0.1:${mcpPort}/mcp`;

const provider = (keys, alg) => authorizationServer({ issuer, resources: [resource, OTHER_RESOURCE], keys, alg });

const firstKey = privateJwk('RSA', 'key-1');
const secondKey = privateJwk('EC', 'key-2');
const beforeRotation = provider([firstKey], 'RS256');
const afterRotation = provider([secondKey, firstKey], 'ES256');
let active = beforeRotation;

async function tokenFor({ scope = SCOPE, audience = resource } = {}) {
  const issued = await issueToken(issuer, { scope, resource: audience });
  tokensSeen.push(issued);
  return issued;
}

function parts(token) {
  const [header, payload, signature] = token.split('.');
  const read = (text) => JSON.parse(Buffer.from(text, 'base64url').toString());
  return { header: read(header), payload: read(payload), signingInput: `${header}.${payload}`, signature };
}

// ---- the MCP server
const registryUrl = process.env.CORVANE_REGISTRY_URL;
async function startServer(port, name) {
  const logFile = path.join(work, `${name}.log`);
  const child = spawn(
    serverBinary,
    ['http', '--listen', `127.0.0.1:${port}`, '--log-file', logFile,
      '--oauth-issuer', issuer, '--resource', resource, '--oauth-scope', SCOPE],
    {
      env: { ...process.env, CORVANE_REGISTRY_URL: registryUrl, NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' },
      stdio: ['ignore', 'ignore', 'pipe'],
    },
  );
  children.push(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const started = () => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes('listening on');
  for (let i = 0; i < 100 && !started(); i += 1) {
    if (child.exitCode !== null) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(started(), `the server did not start: ${stderr}`);
  return { child, url: `http://127.0.0.1:${port}/mcp`, logFile };
}

const LIST_TOOLS = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/list' });
async function post(url, token) {
  const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
  if (token !== undefined) headers.authorization = `Bearer ${token}`;
  const answer = await fetch(url, { method: 'POST', headers, body: LIST_TOOLS });
  return { status: answer.status, headers: answer.headers, body: await answer.text() };
}

const metadataUrl = `http://127.0.0.1:${mcpPort}/.well-known/oauth-protected-resource/mcp`;
const challenge = (fields) => `Bearer ${fields ? `${fields}, ` : ''}resource_metadata="${metadataUrl}"`;

async function expectRefused(server, token, status, fields, what) {
  const answer = await post(server.url, token);
  assert.equal(answer.status, status, `${what}: ${answer.body}`);
  assert.equal(answer.headers.get('www-authenticate'), challenge(fields), what);
  assert.ok(!answer.body.includes(token), `${what}: the answer repeats the token`);
}

const checks = [];
async function check(name, body) {
  await body();
  checks.push(name);
  console.log(`ok ${name}`);
}

try {
  const server = await startServer(mcpPort, 'server');

  await check('metadata document', async () => {
    const expected =
      `{"resource":"${resource}","authorization_servers":["${issuer}"],` +
      `"bearer_methods_supported":["header"],"scopes_supported":["${SCOPE}"]}`;
    for (const url of [metadataUrl, `http://127.0.0.1:${mcpPort}/.well-known/oauth-protected-resource`]) {
      const answer = await fetch(url);
      assert.equal(answer.status, 200, url);
      assert.equal(answer.headers.get('content-type'), 'application/json');
      assert.equal(await answer.text(), expected, url);
    }
  });

  await check('metadata: the Host and Origin checks of /mcp, its CORS answers, GET only', async () => {
    const page = 'http://localhost:3000';
    const fromPage = await fetch(metadataUrl, { headers: { origin: page } });
    assert.equal(fromPage.status, 200);
    assert.equal(fromPage.headers.get('access-control-allow-origin'), page);
    const preflight = await fetch(metadataUrl, {
      method: 'OPTIONS',
      headers: { origin: page, 'access-control-request-method': 'GET', 'access-control-request-headers': 'mcp-protocol-version' },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-methods'), 'GET');
    assert.equal((await fetch(metadataUrl, { headers: { origin: 'https://evil.example' } })).status, 403);
    const rebound = await new Promise((resolve, reject) => {
      http.get(metadataUrl, { headers: { host: 'evil.example' } }, (answer) => {
        answer.resume();
        resolve(answer.statusCode);
      }).on('error', reject);
    });
    assert.equal(rebound, 403);
    const posted = await fetch(metadataUrl, { method: 'POST', body: '{}' });
    assert.equal(posted.status, 405);
    assert.equal(posted.headers.get('allow'), 'GET');
  });

  await check('no token: 401 pointing at the metadata', async () => {
    const answer = await post(server.url, undefined);
    assert.equal(answer.status, 401);
    assert.equal(answer.headers.get('www-authenticate'), challenge());
  });

  await check('SDK client: discovers the issuer from the 401, gets a token, calls a tool', async () => {
    const authProvider = new ClientCredentialsProvider({
      clientId: CLIENT.id,
      clientSecret: CLIENT.secret,
      scope: SCOPE,
      expectedIssuer: issuer,
    });
    const transport = new StreamableHTTPClientTransport(new URL(server.url), { authProvider });
    const client = new Client({ name: 'corvane-oauth-test', version: '1.0.0' });
    // Its first request is refused with 401; it reads the metadata, asks the issuer for a token for
    // the resource and sends the request again.
    await client.connect(transport);
    const result = await client.callTool({ name: 'searchModules', arguments: { moduleQuery: 'aws vpc' } });
    assert.ok(!result.isError, JSON.stringify(result));
    assert.ok(result.content[0].text.startsWith('Available Corvane Modules (top matches) for aws vpc\n\n'));
    const token = authProvider.tokens().access_token;
    tokensSeen.push(token);
    const { header, payload } = parts(token);
    assert.equal(header.alg, 'RS256');
    assert.equal(payload.aud, resource);
    await client.close();
  });

  const valid = await tokenFor();
  await check('a token of the authorization server is let in', async () => {
    const answer = await post(server.url, valid);
    assert.equal(answer.status, 200, answer.body);
    assert.ok(answer.body.includes('"searchModules"'));
  });

  await check('another audience: 401', async () => {
    const token = await tokenFor({ audience: OTHER_RESOURCE });
    assert.equal(parts(token).payload.aud, OTHER_RESOURCE);
    await expectRefused(server, token, 401,
      'error="invalid_token", error_description="the token is not meant for this resource"', 'audience');
  });

  await check('expired: 401', async () => {
    const now = Date.now;
    Date.now = () => now() - 3600 * 1000;  // the authorization server's clock an hour back
    let token;
    try {
      token = await tokenFor();
    } finally {
      Date.now = now;
    }
    assert.ok(parts(token).payload.exp * 1000 < Date.now() - 60 * 1000);
    await expectRefused(server, token, 401, 'error="invalid_token", error_description="the token has expired"',
      'expired');
  });

  await check('signed by another key under the same kid: 401', async () => {
    const { signingInput } = parts(valid);
    const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    const forged = `${signingInput}.${crypto.sign('sha256', Buffer.from(signingInput), privateKey).toString('base64url')}`;
    await expectRefused(server, forged, 401,
      'error="invalid_token", error_description="the token\'s signature does not verify"', 'another key');
  });

  await check('alg none: 401', async () => {
    const { header, payload } = parts(valid);
    const encode = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
    const unsigned = `${encode({ ...header, alg: 'none' })}.${encode(payload)}.`;
    await expectRefused(server, unsigned, 401,
      'error="invalid_token", error_description="the token\'s signing algorithm is not accepted for its key"',
      'alg none');
  });

  await check('without the scope: 403', async () => {
    const token = await tokenFor({ scope: 'other' });
    assert.equal(parts(token).payload.scope, 'other');
    await expectRefused(server, token, 403, `error="insufficient_scope", scope="${SCOPE}"`, 'scope');
  });

  await check('key rotation: a token under the new kid is let in after one fetch of the keys', async () => {
    const before = jwksRequests;
    active = afterRotation;
    const rotated = await tokenFor();
    assert.equal(parts(rotated).header.kid, 'key-2');
    assert.equal(parts(rotated).header.alg, 'ES256');
    for (let i = 0; i < 3; i += 1) {
      const answer = await post(server.url, rotated);
      assert.equal(answer.status, 200, answer.body);
    }
    assert.equal(jwksRequests, before + 1);
  });

  await check('authorization server unreachable: 503, no crash, recovery', async () => {
    const token = await tokenFor();
    await new Promise((resolve) => {
      authServer.close(resolve);
      authServer.closeAllConnections();
    });
    // Keys already kept still check tokens.
    assert.equal((await post(server.url, token)).status, 200);

    const fresh = await startServer(await freePort(), 'fresh');
    for (let i = 0; i < 2; i += 1) {
      const answer = await post(fresh.url, token);
      assert.equal(answer.status, 503, answer.body);
      assert.equal(answer.headers.get('retry-after'), '2');
      assert.equal(answer.headers.get('content-type'), 'application/json');
      const reply = JSON.parse(answer.body);
      assert.equal(reply.id, null);
      assert.equal(reply.error.code, -32000);
      assert.ok(reply.error.message.startsWith('Service Unavailable: '), reply.error.message);
      assert.ok(!answer.body.includes(token));
    }
    assert.equal(fresh.child.exitCode, null);
    assert.match(fs.readFileSync(fresh.logFile, 'utf8'), /cannot fetch the signing keys of http:\/\/127\.0\.0\.1/);

    await listen(authServer, authPort);
    let status = 0;
    // Asked again once the retry delay has passed (Retry-After); bounded in tries and time.
    for (let i = 0; i < 20 && status !== 200; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      status = (await post(fresh.url, token)).status;
    }
    assert.equal(status, 200);
  });

  await check('no token in any log', async () => {
    for (const file of fs.readdirSync(work).filter((name) => name.endsWith('.log'))) {
      const text = fs.readFileSync(path.join(work, file), 'utf8');
      for (const token of tokensSeen) {
        assert.ok(!text.includes(token.split('.')[2]), `${file} holds a token`);
      }
    }
    for (const child of children) {
      assert.equal(child.exitCode, null);
    }
  });
  console.log(`oauth: ${checks.length} checks passed`);
} finally {
  for (const child of children) child.kill('SIGTERM');
  authServer.closeAllConnections();
  authServer.close();
}
