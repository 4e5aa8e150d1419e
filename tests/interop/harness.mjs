// What the interop scripts share: named checks with a closing count, the server's environment
// without proxies, and the http command started on a free port.
import { spawn } from 'node:child_process';

// Runs named checks and counts them; `describe` turns a failure into its printed text.
export function checkRunner(describe = (error) => error?.stack ?? String(error)) {
  const runner = {
    passed: 0,
    failures: [],
    async check(what, body) {
      try {
        await body();
        runner.passed++;
        console.log(`ok   ${what}`);
      } catch (error) {
        runner.failures.push(what);
        console.log(`FAIL ${what}\n${describe(error).replace(/^/gm, '     ')}`);
      }
    },
  };
  return runner;
}

// The test's environment with loopback reached directly and no proxy variables, plus `extra`.
export function localEnv(extra = {}) {
  const env = { ...process.env, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost', ...extra };
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy']) delete env[name];
  return env;
}

// Starts the http command on a free port; resolves to [child, url, stderr()] once it logs its address.
export function startHttpServer(serverBinary, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBinary, ['http', '--listen', '127.0.0.1:0'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const found = stderr.match(/listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)/);
      if (found) resolve([child, found[1], () => stderr]);
    });
    child.on('exit', (code) => reject(new Error(`the http server exited with ${code}: ${stderr}`)));
  });
}
