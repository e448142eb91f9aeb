// Plays one connected viewer session: reads the session's media stream from
// the program's loopback relay, draws its pictures on the canvas and plays
// its sound. One Player per connected period; stop() ends everything it
// started (the stream, the decoder, the sound context).

import { call } from '../bridge';
import { type Box, Painter, type Planes } from './damage';
import { readSamples, readStrips, readVideo, RecordReader, soundStart, type VideoFrameRecord } from './records';

export const codecStrings: Record<number, string> = { 2: 'vp8', 3: 'avc1.42E033' };

// The host converts its screen to YUV with BT.601 studio-range
// coefficients for both VP8 and H.264. The streams do not say so, and this
// web view's decoder takes BT.709 for pictures of HD size, which turns a
// red of 230, 30, 30 into 246, 47, 26: pictures are drawn from their
// copied planes, labelled with the right colour space.
const hostColours: VideoColorSpaceInit = { primaries: 'smpte170m', transfer: 'smpte170m', matrix: 'smpte170m', fullRange: false };

// The video codecs this web view can decode, by the names the core uses.
// Tiles are always possible and the core adds them itself.
export async function decodableCodecs(): Promise<string[]> {
  if (typeof VideoDecoder === 'undefined') return [];
  const out: string[] = [];
  for (const [name, codec] of [['vp8', 'vp8'], ['h264', 'avc1.42E033']]) {
    try {
      const answer = await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true });
      if (answer.supported) out.push(name);
    } catch {
      // a failing question counts as not supported
    }
  }
  return out;
}

export interface DecoderLike {
  readonly state: string;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: EncodedVideoChunk): void;
  close(): void;
}

export interface VideoPathDeps {
  makeDecoder(output: (frame: VideoFrame) => void, error: (e: unknown) => void): DecoderLike;
  makeChunk(init: EncodedVideoChunkInit): EncodedVideoChunk;
  draw(frame: VideoFrame): void;
  requestKey(): void;
  now(): number; // milliseconds
}

const frameStep = 33_333; // µs between presentation stamps

// VP8 and H.264 frames through the web view's decoder. Without a usable
// decoder only a key frame can start one; delta frames before it are dropped
// with at most one key-frame request a second from this path.
export class VideoPath {
  private decoder: DecoderLike | null = null;
  private codec = 0;
  private keyAskedAt = -Infinity;
  private timestamp = 0;

  constructor(private readonly deps: VideoPathDeps) {}

  frame(f: VideoFrameRecord): void {
    if (!this.decoder || this.codec !== f.codec || this.decoder.state === 'closed') {
      if (!f.key) {
        this.askKey();
        return;
      }
      this.closeDecoder();
      const made = this.deps.makeDecoder(
        (frame) => this.deps.draw(frame),
        () => {
          if (this.decoder === made) this.decoder = null;
          this.askKey();
        },
      );
      try {
        made.configure({ codec: codecStrings[f.codec], optimizeForLatency: true });
      } catch {
        this.askKey();
        return;
      }
      this.decoder = made;
      this.codec = f.codec;
    }
    this.timestamp += frameStep;
    try {
      this.decoder.decode(this.deps.makeChunk({ type: f.key ? 'key' : 'delta', timestamp: this.timestamp, data: f.data }));
    } catch {
      this.decoder = null;
      this.askKey();
    }
  }

  close(): void {
    this.closeDecoder();
  }

  // The relay asks the host for a key frame whenever the media stream is
  // opened: delta frames that were already on their way then need no
  // request of their own, which would bring a second key frame.
  streamOpened(): void {
    this.keyAskedAt = this.deps.now();
  }

  private closeDecoder(): void {
    const d = this.decoder;
    this.decoder = null;
    if (d && d.state !== 'closed') {
      try {
        d.close();
      } catch {
        // already closed by an error
      }
    }
  }

  private askKey(): void {
    const now = this.deps.now();
    if (now - this.keyAskedAt <= 1000) return;
    this.keyAskedAt = now;
    this.deps.requestKey();
  }
}

export class Player {
  private readonly abort = new AbortController();
  private stopped = false;
  private readonly video: VideoPath;
  private readonly painter: Painter<VideoFrame>;
  private strips: Promise<void> = Promise.resolve();
  private sound: AudioContext | null = null;
  private nextStart = 0;

  constructor(
    private readonly sid: string,
    private readonly canvas: HTMLCanvasElement,
  ) {
    this.painter = new Painter({
      get width() {
        return canvas.width;
      },
      set width(v: number) {
        canvas.width = v;
      },
      get height() {
        return canvas.height;
      },
      set height(v: number) {
        canvas.height = v;
      },
      draw: (frame, planes) => this.drawFrame(frame, planes),
      drawPart: (frame, box, planes) => this.drawPart(frame, box, planes),
    });
    this.video = new VideoPath({
      makeDecoder: (output, error) => new VideoDecoder({ output, error }),
      makeChunk: (init) => new EncodedVideoChunk(init),
      draw: (frame) => this.painter.draw(frame),
      requestKey: () => this.requestKey(),
      now: () => performance.now(),
    });
  }

  // Resolves once playing has ended for good: stopped, refused or ended
  // by the relay.
  start(): Promise<void> {
    return this.run();
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.abort.abort();
    this.video.close();
    this.painter.stop();
    if (this.sound) void this.sound.close().catch(() => {});
    this.sound = null;
  }

  private async run(): Promise<void> {
    let url: string;
    try {
      url = await call<string>('MediaURL', this.sid);
    } catch {
      return;
    }
    while (!this.stopped) {
      let body: ReadableStreamDefaultReader<Uint8Array>;
      try {
        const res = await fetch(url, { signal: this.abort.signal, cache: 'no-store' });
        if (!res.ok || !res.body) return;
        body = res.body.getReader();
        this.video.streamOpened();
      } catch {
        if (!(await this.pause())) return;
        continue;
      }
      const records = new RecordReader();
      try {
        for (;;) {
          const { done, value } = await body.read();
          if (done) return;
          for (const rec of records.push(value)) this.record(rec.kind, rec.payload);
        }
      } catch {
        if (!(await this.pause())) return;
      }
    }
  }

  // Waits before the next attempt; false once the player has stopped.
  private pause(): Promise<boolean> {
    if (this.stopped) return Promise.resolve(false);
    const signal = this.abort.signal;
    return new Promise((resolve) => {
      const stop = () => {
        clearTimeout(timer);
        resolve(false);
      };
      const timer = setTimeout(() => {
        signal.removeEventListener('abort', stop);
        resolve(!this.stopped);
      }, 500);
      signal.addEventListener('abort', stop, { once: true });
    });
  }

  private record(kind: number, payload: Uint8Array): void {
    if (this.stopped) return;
    if (kind === 1) {
      const f = readVideo(payload);
      if (!f) return;
      if (f.codec === 1) this.tiles(f);
      else if (f.codec === 2 || f.codec === 3) this.video.frame(f);
    } else if (kind === 2) {
      this.play(payload);
    }
  }

  // Tiles frames are drawn strictly in arrival order; the strips of one
  // frame are decoded together and drawn at once, so no frame shows half.
  private tiles(f: VideoFrameRecord): void {
    this.strips = this.strips.then(async () => {
      if (this.stopped) return;
      let bitmaps: PromiseSettledResult<ImageBitmap>[] = [];
      try {
        const c = this.canvas;
        if (c.width !== f.width || c.height !== f.height) {
          c.width = f.width;
          c.height = f.height;
        }
        const strips = readStrips(f.data);
        bitmaps = await Promise.allSettled(strips.map((s) => createImageBitmap(new Blob([s.jpeg as BlobPart], { type: 'image/jpeg' }))));
        if (bitmaps.some((b) => b.status === 'rejected')) throw new Error('strip');
        if (this.stopped) return;
        const ctx = c.getContext('2d');
        if (!ctx) throw new Error('canvas');
        this.painter.forget();
        strips.forEach((s, i) => ctx.drawImage((bitmaps[i] as PromiseFulfilledResult<ImageBitmap>).value, s.x, s.y, s.width, s.height));
      } catch {
        if (!this.stopped) this.requestKey();
      } finally {
        for (const b of bitmaps) if (b.status === 'fulfilled') b.value.close();
      }
    });
  }

  // From its copied planes when there are any, else as the decoder made it.
  private drawFrame(frame: VideoFrame, planes: Planes | null): void {
    if (this.stopped) return;
    const ctx = this.canvas.getContext('2d');
    if (!ctx) return;
    let copy: VideoFrame | null = null;
    try {
      if (planes)
        copy = new VideoFrame(planes.data, {
          format: frame.format as VideoPixelFormat, // I420: the painter copies no other
          codedWidth: frame.displayWidth,
          codedHeight: frame.displayHeight,
          layout: planes.layout as PlaneLayout[],
          timestamp: frame.timestamp,
          colorSpace: hostColours,
        });
    } catch {
      // drawn as the decoder made it
    }
    try {
      ctx.drawImage(copy ?? frame, 0, 0);
    } finally {
      copy?.close();
    }
  }

  // Only `box`, from a picture made of its copied planes: converting just
  // that part costs less, and this web view draws the wrong part of a
  // decoded picture when given a source rectangle.
  private drawPart(frame: VideoFrame, box: Box, planes: Uint8Array): void {
    if (this.stopped) return;
    const ctx = this.canvas.getContext('2d');
    if (!ctx) return;
    const part = new VideoFrame(planes, {
      format: frame.format as VideoPixelFormat, // I420: the painter compares no other
      codedWidth: box.width,
      codedHeight: box.height,
      timestamp: frame.timestamp,
      colorSpace: hostColours,
    });
    try {
      ctx.drawImage(part, box.x, box.y);
    } finally {
      part.close();
    }
  }

  private play(payload: Uint8Array): void {
    const [left, right] = readSamples(payload);
    if (left.length === 0) return;
    if (!this.sound) {
      this.sound = new AudioContext({ sampleRate: 48000 });
      this.nextStart = 0;
    }
    const ctx = this.sound;
    const buffer = ctx.createBuffer(2, left.length, 48000);
    buffer.copyToChannel(left, 0);
    buffer.copyToChannel(right, 1);
    this.nextStart = soundStart(this.nextStart, ctx.currentTime);
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(ctx.destination);
    source.start(this.nextStart);
    this.nextStart += buffer.duration;
  }

  private requestKey(): void {
    call('RequestKey', this.sid).catch(() => {});
  }
}
