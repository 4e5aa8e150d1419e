// oidc-provider set up as the authorization server of a corvane-mcp-server http command: the
// client credentials grant, resource indicators, and JWT access tokens for the resources it knows.
// Imported by oauth.mjs; run alone it serves one on a loopback port and prints a token, e.g. for
// bench/http_load:
//   node_modules/.bin/node authorization_server.mjs PORT RESOURCE   (token on standard output)
import crypto from 'node:crypto';
import http from 'node:http';
import { pathToFileURL } from 'node:url';

import Provider, { errors } from 'oidc-provider';

export const SCOPE = 'corvane:read';
export const CLIENT = { id: 'corvane-test-client', secret: 'corvane-test-secret' };

// A private JWK ('RSA' or 'EC' on P-256) for the provider's key set.
export function privateJwk(type, kid) {
  const { privateKey } =
    type === 'RSA'
      ? crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
      : crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  return { ...privateKey.export({ format: 'jwk' }), kid, use: 'sig' };
}

// The request handler of a provider for `issuer` signing with the first of `keys` that fits `alg`;
// tokens last 5 minutes and may hold SCOPE and "other"; the first of `resources` is the default.
export function authorizationServer({ issuer, resources, keys, alg }) {
  return new Provider(issuer, {
    clients: [
      {
        client_id: CLIENT.id,
        client_secret: CLIENT.secret,
        grant_types: ['client_credentials'],
        redirect_uris: [],
        response_types: [],
        scope: `${SCOPE} other`,
        id_token_signed_response_alg: alg,
      },
    ],
    jwks: { keys },
    scopes: [SCOPE, 'other'],
    ttl: { ClientCredentials: 300 },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resources[0],
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator) => {
          if (!resources.includes(indicator)) throw new errors.InvalidTarget();
          return {
            scope: `${SCOPE} other`,
            audience: indicator,
            accessTokenTTL: 300,
            accessTokenFormat: 'jwt',
            jwt: { sign: { alg } },
          };
        },
      },
    },
  }).callback();
}

// An access token by client credentials from the provider at `issuer`.
export async function issueToken(issuer, { scope = SCOPE, resource }) {
  const answer = await fetch(`${issuer}/token`, {
    method: 'POST',
    headers: {
      authorization: `Basic ${Buffer.from(`${CLIENT.id}:${CLIENT.secret}`).toString('base64')}`,
      'content-type': 'application/x-www-form-urlencoded',
    },
    body: new URLSearchParams({ grant_type: 'client_credentials', scope, resource }),
  });
  const body = await answer.json();
  if (answer.status !== 200) throw new Error(`token request: ${answer.status} ${JSON.stringify(body)}`);
  return body.access_token;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [port, resource] = process.argv.slice(2);
  const issuer = `http://127.0.0.1:${port}`;
  const handler = authorizationServer({ issuer, resources: [resource], keys: [privateJwk('EC', 'key-1')], alg: 'ES256' });
  const server = http.createServer((req, res) => handler(req, res));
  server.listen(Number(port), '127.0.0.1', async () => {
    console.log(await issueToken(issuer, { resource }));
  });
}
