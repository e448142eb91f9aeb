// @vitest-environment jsdom
/// <reference types="node" />
// The player against a real HTTP server on loopback: how it reads, retries
// and gives up.
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Player } from './player';

type Answer = (res: http.ServerResponse) => void;

let server: http.Server;
let answers: Answer[];
let requests: string[];
let keyRequests: string[];

function record(kind: number, payload: number[]): Buffer {
  const b = Buffer.alloc(5 + payload.length);
  b[0] = kind;
  b.writeUInt32BE(payload.length, 1);
  Buffer.from(payload).copy(b, 5);
  return b;
}

// A VP8 delta frame: no decoder can start on it, so the player may ask for a key frame.
const delta = record(1, [2, 0, 0, 64, 0, 48, 1, 2, 3]);

beforeEach(async () => {
  answers = [];
  requests = [];
  keyRequests = [];
  server = http.createServer((req, res) => {
    requests.push(req.url ?? '');
    const answer = answers.shift();
    if (answer) answer(res);
    else res.writeHead(403).end('forbidden');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/media/s1?t=token`;
  window.webkit = {
    messageHandlers: {
      tazu: {
        postMessage: async ({ method, args }) => {
          if (method === 'MediaURL') return url;
          if (method === 'RequestKey') keyRequests.push(args[0] as string);
          return null;
        },
      },
    },
  };
});

afterEach(async () => {
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

const ok = (res: http.ServerResponse) => res.writeHead(200, { 'Content-Type': 'application/octet-stream' });

describe('Player stream', () => {
  it('reads records split across writes and stops for good when the relay ends the stream', async () => {
    answers.push((res) => {
      ok(res);
      res.write(delta.subarray(0, 3));
      setTimeout(() => {
        res.write(Buffer.concat([delta.subarray(3), record(9, [7]), delta, delta]));
        res.end();
      }, 20);
    });
    // The player's clock moves 600 ms at each reading: the relay asked for a
    // key frame when the stream opened, so of three delta frames only the
    // second (1.2 s later) asks, and the third waits a second after it.
    let clock = 0;
    const now = vi.spyOn(performance, 'now').mockImplementation(() => (clock += 600));
    try {
      await new Player('s1', document.createElement('canvas')).start();
    } finally {
      now.mockRestore();
    }
    expect(requests).toEqual(['/media/s1?t=token']);
    expect(keyRequests).toEqual(['s1']);
  });

  it('tries again after a broken stream, and gives up on a refusal', async () => {
    answers.push((res) => {
      ok(res);
      res.write(delta.subarray(0, 4));
      setTimeout(() => res.destroy(), 20);
    });
    const started = Date.now();
    await new Player('s1', document.createElement('canvas')).start();
    expect(requests).toHaveLength(2); // the broken one, then the refused one
    expect(Date.now() - started).toBeGreaterThanOrEqual(450);
  });

  it('ends at once when stopped while waiting to try again', async () => {
    answers.push((res) => res.destroy());
    const player = new Player('s1', document.createElement('canvas'));
    const done = player.start();
    while (requests.length === 0) await new Promise((r) => setTimeout(r, 5));
    player.stop();
    await done;
    expect(requests).toHaveLength(1);
  });
});
