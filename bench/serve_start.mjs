// Starts `quillmar --serve` for a benchmark: the program, its WebSocket address and the
// run's token, once it has printed its address. `env` is added to the program's environment.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export async function startServe(build, dataDir, env = {}) {
  const quillmar = spawn(join(build, 'quillmar'), ['--serve', '--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const ready = await new Promise((ok, fail) => {
    createInterface({ input: quillmar.stdout }).once('line', ok);
    quillmar.once('exit', (code) => fail(new Error(`exited with ${code}`)));
  });
  const url = new URL(JSON.parse(ready).serve);
  const token = url.searchParams.get('token');
  const { ws } = await (await fetch(`${url.origin}/__serve/ws?token=${token}`)).json();
  return { quillmar, url, token, ws };
}

// The value below which a share `q` of `xs` lies.
export const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
