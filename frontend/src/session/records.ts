// Byte formats of the media stream: records (kind, 32-bit length, payload),
// the video payload's six-byte header, and the strip list of a tiles frame.
// All numbers are big-endian.

export interface MediaRecord {
  kind: number; // 1 video frame, 2 sound block
  payload: Uint8Array;
}

// Cuts a byte stream that arrives in arbitrary chunks into whole records.
// Chunks are kept as they came until a record is complete, so a large frame
// spread over many reads is copied once.
export class RecordReader {
  private parts: Uint8Array[] = [];
  private length = 0;
  private need = -1; // bytes of the record being gathered, header included

  push(chunk: Uint8Array): MediaRecord[] {
    if (chunk.length > 0) {
      this.parts.push(chunk);
      this.length += chunk.length;
    }
    const out: MediaRecord[] = [];
    for (;;) {
      if (this.need < 0) {
        if (this.length < 5) break;
        const head = this.peek(5);
        this.need = 5 + new DataView(head.buffer, head.byteOffset, 5).getUint32(1);
      }
      if (this.length < this.need) break;
      const whole = this.take(this.need);
      this.need = -1;
      out.push({ kind: whole[0], payload: whole.subarray(5) });
    }
    return out;
  }

  // Bytes waiting for the rest of their record.
  get pending(): number {
    return this.length;
  }

  private peek(n: number): Uint8Array {
    if (this.parts[0].length >= n) return this.parts[0].subarray(0, n);
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of this.parts) {
      const piece = p.subarray(0, n - at);
      out.set(piece, at);
      at += piece.length;
      if (at === n) break;
    }
    return out;
  }

  private take(n: number): Uint8Array {
    this.length -= n;
    const first = this.parts[0];
    if (first.length >= n) {
      if (first.length === n) this.parts.shift();
      else this.parts[0] = first.subarray(n);
      return first.subarray(0, n);
    }
    const out = new Uint8Array(n);
    let at = 0;
    while (at < n) {
      const p = this.parts[0];
      const want = n - at;
      if (p.length <= want) {
        out.set(p, at);
        at += p.length;
        this.parts.shift();
      } else {
        out.set(p.subarray(0, want), at);
        this.parts[0] = p.subarray(want);
        at = n;
      }
    }
    return out;
  }
}

export interface VideoFrameRecord {
  codec: number; // 1 tiles, 2 VP8, 3 H.264
  key: boolean;
  width: number;
  height: number;
  data: Uint8Array;
}

export function readVideo(payload: Uint8Array): VideoFrameRecord | null {
  if (payload.length < 6) return null;
  return {
    codec: payload[0],
    key: payload[1] === 1,
    width: (payload[2] << 8) | payload[3],
    height: (payload[4] << 8) | payload[5],
    data: payload.subarray(6),
  };
}

export interface Strip {
  x: number;
  y: number;
  width: number;
  height: number;
  jpeg: Uint8Array;
}

// Reading stops at the end or at the first strip that is incomplete.
export function readStrips(data: Uint8Array): Strip[] {
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const strips: Strip[] = [];
  let at = 0;
  while (at + 12 <= data.length) {
    const size = view.getUint32(at + 8);
    if (at + 12 + size > data.length) break;
    strips.push({
      x: view.getUint16(at),
      y: view.getUint16(at + 2),
      width: view.getUint16(at + 4),
      height: view.getUint16(at + 6),
      jpeg: data.subarray(at + 12, at + 12 + size),
    });
    at += 12 + size;
  }
  return strips;
}

// Sound blocks: signed 16-bit little-endian, left and right interleaved.
export function readSamples(payload: Uint8Array): [Float32Array<ArrayBuffer>, Float32Array<ArrayBuffer>] {
  const frames = Math.floor(payload.length / 4);
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    left[i] = view.getInt16(4 * i, true) / 32768;
    right[i] = view.getInt16(4 * i + 2, true) / 32768;
  }
  return [left, right];
}

// When the next block starts: on time when it would start between 20 ms and
// 500 ms from now, else 60 ms from now (after a gap, or when far behind).
export function soundStart(nextStart: number, now: number): number {
  return nextStart < now + 0.02 || nextStart > now + 0.5 ? now + 0.06 : nextStart;
}
