import { describe, expect, it } from 'vitest';
import { type DecoderLike, VideoPath } from './player';
import type { VideoFrameRecord } from './records';

// The web view's decoder does not exist under Node; this records what the
// path asks of it, and lets a test raise the decoder's error callback.
class RecordingDecoder implements DecoderLike {
  state = 'unconfigured';
  configured: string[] = [];
  chunks: { type: string; timestamp: number }[] = [];
  constructor(readonly fail: (e: unknown) => void) {}
  configure(c: VideoDecoderConfig) {
    this.configured.push(`${c.codec}${c.optimizeForLatency ? ' low-latency' : ''}`);
    this.state = 'configured';
  }
  decode(chunk: EncodedVideoChunk) {
    this.chunks.push(chunk as unknown as { type: string; timestamp: number });
  }
  close() {
    this.state = 'closed';
  }
}

function setup() {
  const made: RecordingDecoder[] = [];
  let now = 10_000;
  let keys = 0;
  const path = new VideoPath({
    makeDecoder: (_output, error) => {
      const d = new RecordingDecoder(error);
      made.push(d);
      return d;
    },
    makeChunk: (init) => ({ type: init.type, timestamp: init.timestamp }) as unknown as EncodedVideoChunk,
    draw: () => {},
    requestKey: () => keys++,
    now: () => now,
  });
  const frame = (codec: number, key: boolean): VideoFrameRecord => ({ codec, key, width: 64, height: 64, data: new Uint8Array([1]) });
  return { path, made, frame, keys: () => keys, advance: (ms: number) => (now += ms) };
}

describe('VideoPath', () => {
  it('drops delta frames before the first key frame and asks for a key once a second', () => {
    const s = setup();
    for (let i = 0; i < 5; i++) s.path.frame(s.frame(2, false));
    expect(s.keys()).toBe(1);
    expect(s.made).toHaveLength(0);
    s.advance(1000);
    s.path.frame(s.frame(2, false));
    expect(s.keys()).toBe(1);
    s.advance(1);
    s.path.frame(s.frame(2, false));
    expect(s.keys()).toBe(2);
  });

  it('counts the key-frame request made when the stream opens as its own', () => {
    const s = setup();
    s.path.streamOpened();
    s.path.frame(s.frame(2, false));
    s.advance(1000);
    s.path.frame(s.frame(2, false));
    expect(s.keys()).toBe(0);
    s.advance(1);
    s.path.frame(s.frame(2, false));
    expect(s.keys()).toBe(1);
  });

  it('starts a low-latency decoder on a key frame and stamps chunks 33,333 µs apart', () => {
    const s = setup();
    s.path.frame(s.frame(3, true));
    s.path.frame(s.frame(3, false));
    expect(s.made).toHaveLength(1);
    expect(s.made[0].configured).toEqual(['avc1.42E033 low-latency']);
    expect(s.made[0].chunks).toEqual([
      { type: 'key', timestamp: 33_333 },
      { type: 'delta', timestamp: 66_666 },
    ]);
    expect(s.keys()).toBe(0);
  });

  it('needs a new key frame after a decoder error or a change of codec', () => {
    const s = setup();
    s.path.frame(s.frame(2, true));
    s.made[0].fail(new Error('bad data'));
    expect(s.keys()).toBe(1);
    s.path.frame(s.frame(2, false));
    expect(s.keys()).toBe(1); // within the second
    s.path.frame(s.frame(2, true));
    expect(s.made).toHaveLength(2);
    expect(s.made[1].configured).toEqual(['vp8 low-latency']);

    s.path.frame(s.frame(3, false));
    expect(s.made).toHaveLength(2);
    s.path.frame(s.frame(3, true));
    expect(s.made).toHaveLength(3);
    expect(s.made[1].state).toBe('closed');
    expect(s.made[2].configured).toEqual(['avc1.42E033 low-latency']);
  });

  it('ignores an error of a decoder it has already replaced', () => {
    const s = setup();
    s.path.frame(s.frame(2, true));
    s.path.frame(s.frame(3, true));
    s.made[0].fail(new Error('late'));
    s.path.frame(s.frame(3, false));
    expect(s.made[1].chunks.map((c) => c.type)).toEqual(['key', 'delta']);
  });
});
