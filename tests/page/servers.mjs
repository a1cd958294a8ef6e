// The servers and the browser of the page tests (tests/page/page.test.mjs) and
// the page benchmark (bench/page_first_paint.mjs): the portal simulator and the
// agent as child processes, and Debian's chromium as both launch it.
import { spawn } from 'node:child_process';
import path from 'node:path';

export const CHROMIUM = process.env.OMBRIX_CHROMIUM || '/usr/bin/chromium';
// Headless, with nothing of its own going to the network, so that the figures
// and the traffic are the page's alone.
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'];

const children = new Set();
// The servers never outlive the process that started them, however it ends.
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

// Starts a program and waits for the line matching `ready` on its standard
// output; resolves with the child and the match.
export function startChild(file, args, ready, seconds = 15) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    let out = '', err = '';
    const timer = setTimeout(() => fail(`no start line within ${seconds} s`), seconds * 1000);
    function fail(why) {
      clearTimeout(timer);
      stop(child);
      reject(new Error(`${path.basename(file)} ${args.join(' ')}: ${why}\nstdout: ${out}\nstderr: ${err}`));
    }
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(ready);
      if (m && timer) {
        clearTimeout(timer);
        resolve({ child, match: m, output: () => out, errors: () => err });
      }
    });
    child.on('error', (e) => fail(e.message));
    child.on('exit', (code, sig) => fail(`exited early (${code ?? sig})`));
  });
}

export function stop(child) {
  children.delete(child);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

// Stops every server still running.
export function stopAll() {
  for (const c of [...children]) stop(c);
}

// The portal simulator on loopback, with `args` as further options.
export async function startPortal(program, args = []) {
  const p = await startChild(program, ['--host', '127.0.0.1', '--port', '0', ...args],
    /Ombrix portal simulator on (http:\/\/127\.0\.0\.1:\d+)/);
  return { ...p, url: p.match[1] };
}

// The agent, headless and on loopback only, working for the simulator.
export async function startAgent(program, portalUrl) {
  const a = await startChild(program, ['--simulate', '--no-browser', '--port', '0', '--portal', portalUrl],
    /Ombrix Agent serving on (http:\/\/127\.0\.0\.1:\d+\/)/);
  return { ...a, url: a.match[1] };
}
